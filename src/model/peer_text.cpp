/*
 * Filters a text one UTF-16 unit at a time and then cuts it by length. clip runs plain first, so
 * its limit counts only what survives the cleaning. address just accepts or refuses.
 */
#include "peer_text.h"

#include <algorithm>

namespace PeerText {

namespace {

bool breaksLine(char16_t c)
{
    return c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Embeddings, overrides and isolates: one left open turns the order of
// whatever a notification or a log line puts after the peer's text.
bool reorders(char16_t c)
{
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

} // namespace

QString plain(const QString& text, bool lines)
{
    const auto clean
        = [](char16_t c) { return c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && !reorders(c) && !breaksLine(c); };
    // Text with nothing to change is returned without building a new string. A tab or line break
    // takes the loop below even when lines is set.
    if (std::all_of(text.begin(), text.end(), [&](QChar c) { return clean(c.unicode()); }))
        return text;
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (clean(c)) {
            out.append(QChar(c));
        } else if (lines && c == u'\t') {
            out.append(QChar(c));
        } else if (lines && breaksLine(c)) {
            // "\r\n" is one break.
            if (!(c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n'))
                out.append(u'\n');
        } else if (c == u'\t' || breaksLine(c)) {
            // A run of breaks and tabs leaves one space: "a\r\n\tb" becomes "a b", because the
            // later ones find the space already there.
            if (!out.endsWith(u' '))
                out.append(u' ');
        }
    }
    return out;
}

QString clip(const QString& text, Limit limit)
{
    const QString kept = plain(text, limit.lines);
    if (kept.size() <= limit.length)
        return kept;
    // One unit is kept free for the "…": 250 units at a limit of 200 become 199 and the mark, or
    // 198 if the cut would split a surrogate pair.
    qsizetype keep = std::max<qsizetype>(limit.length - 1, 0);
    if (keep > 0 && kept[keep - 1].isHighSurrogate())
        --keep;
    return kept.left(keep) + QChar(0x2026);
}

std::optional<QString> clip(const std::optional<QString>& text, Limit limit)
{
    if (!text)
        return std::nullopt;
    return clip(*text, limit);
}

std::optional<QString> address(const std::optional<QString>& text)
{
    if (!text || text->trimmed().size() > addressLength)
        return std::nullopt;
    return text;
}

} // namespace PeerText
