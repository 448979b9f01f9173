#include "peer_text.h"

namespace PeerText {

QString clip(const QString& text, qsizetype length)
{
    if (text.size() <= length)
        return text;
    qsizetype keep = std::max<qsizetype>(length - 1, 0);
    if (keep > 0 && text[keep - 1].isHighSurrogate())
        --keep;
    return text.left(keep) + QChar(0x2026);
}

std::optional<QString> clip(const std::optional<QString>& text, qsizetype length)
{
    if (!text)
        return std::nullopt;
    return clip(*text, length);
}

std::optional<QString> address(const std::optional<QString>& text)
{
    if (!text || text->trimmed().size() > addressLength)
        return std::nullopt;
    return text;
}

} // namespace PeerText
