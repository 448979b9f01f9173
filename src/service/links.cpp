#include "links.h"

#include "platform/user_defaults.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringDecoder>

namespace Links {

namespace {

const QString kAlphabet = QStringLiteral("23456789ABCDEFGHJKMNPQRSTUVWXYZ");
const QString kDefaultWebBase = QStringLiteral("https://kestrove.app/get/");

// An unbiased index below n from the system's secure generator: the 64-bit
// value is scaled to n, and the few low products that would favour some
// indices are drawn again.
quint32 uniformBelow(quint32 n)
{
    QRandomGenerator* rng = QRandomGenerator::system();
    const quint64 threshold = (0 - quint64(n)) % n;
    for (;;) {
        const unsigned __int128 m = (unsigned __int128)rng->generate64() * n;
        if (quint64(m) >= threshold)
            return quint32(m >> 64);
    }
}

bool isDash(QChar c)
{
    const char16_t u = c.unicode();
    return u == u'-' || u == u' ' || u == 0x2010 || u == 0x2011 || u == 0x2013 || u == 0x2014;
}

// Upper-cases, drops dashes and spaces, and accepts exactly twelve alphabet characters.
std::optional<QString> clean(const QString& candidate)
{
    QString out;
    for (QChar c : candidate.toUpper()) {
        if (!isDash(c))
            out.append(c);
    }
    if (out.size() != 12)
        return std::nullopt;
    for (QChar c : out) {
        if (!kAlphabet.contains(c))
            return std::nullopt;
    }
    return out;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decoding that refuses a malformed escape or bytes that are not UTF-8.
std::optional<QString> percentDecoded(const QString& piece)
{
    const QByteArray in = piece.toUtf8();
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.append(in[i]);
            continue;
        }
        if (i + 2 >= in.size())
            return std::nullopt;
        const int hi = hexValue(in[i + 1]);
        const int lo = hexValue(in[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.append(char(hi * 16 + lo));
        i += 2;
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(out);
    if (utf8.hasError())
        return std::nullopt;
    return text;
}

const QString kDelimiters = QStringLiteral("?#/ \n\t<>\"'),;]");

} // namespace

const QVector<QChar>& alphabet()
{
    static const QVector<QChar> chars(kAlphabet.begin(), kAlphabet.end());
    return chars;
}

QString newID()
{
    QString id;
    id.reserve(12);
    for (int i = 0; i < 12; ++i)
        id.append(kAlphabet.at(uniformBelow(quint32(kAlphabet.size()))));
    return id;
}

QString pretty(const QString& id)
{
    QString out;
    for (qsizetype i = 0; i < id.size(); i += 4) {
        if (i > 0)
            out.append(u'-');
        out.append(id.mid(i, 4));
    }
    return out;
}

QString webBase()
{
    return platform::UserDefaults::string(QStringLiteral("kestrove.webBase")).value_or(kDefaultWebBase);
}

QString webLink(const QString& id)
{
    return webBase() + pretty(id);
}

std::optional<QString> id(const QString& text)
{
    const QString trimmed = text.trimmed();
    QString candidate = trimmed;
    const qsizetype get = trimmed.indexOf(QLatin1String("/get/"), 0, Qt::CaseInsensitive);
    if (get >= 0) {
        QString piece = trimmed.mid(get + 5);
        for (qsizetype i = 0; i < piece.size(); ++i) {
            if (kDelimiters.contains(piece.at(i))) {
                piece.truncate(i);
                break;
            }
        }
        candidate = percentDecoded(piece).value_or(piece);
    }
    if (auto found = clean(candidate))
        return found;

    // Every position where three groups of four may start, overlapping ones
    // included, so a near miss does not hide a real id right after it.
    static const QRegularExpression groups(
        QStringLiteral("(?<![A-Za-z0-9])(?=([A-Za-z2-9]{4}[- ]?[A-Za-z2-9]{4}[- ]?[A-Za-z2-9]{4})(?![A-Za-z0-9]))"));
    auto it = groups.globalMatch(text);
    while (it.hasNext()) {
        if (auto found = clean(it.next().captured(1)))
            return found;
    }
    return std::nullopt;
}

} // namespace Links
