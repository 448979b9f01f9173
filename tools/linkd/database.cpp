/*
 * Holds one JSON tree in root_ and reads and writes it by lists of keys. parsePath makes those
 * lists, and normalize must prepare a value before set stores it: arrays become objects keyed by
 * index, and nulls and empty objects vanish. present goes the other way, turning densely indexed
 * objects back into arrays for readers. pushKey is separate from the tree and remembers its last
 * key so that the next one sorts after it.
 */
#include "database.h"

#include "secrets.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

// The length limit counts UTF-8 bytes, so "é" uses two.
bool validKey(const QString& key)
{
    if (key.isEmpty() || key.toUtf8().size() > Database::maxKeyBytes)
        return false;
    for (QChar c : key) {
        const ushort u = c.unicode();
        if (u < 0x20 || u == 0x7f || c == u'.' || c == u'$' || c == u'#' || c == u'[' || c == u']' || c == u'/')
            return false;
    }
    return true;
}

// Rebuilds each object along the path, since QJsonObject works by value, and replaces a scalar in
// the way with an object. Null deletes, and emptied parents go too: clearing a/b in {"a":{"b":1}}
// removes "a" and leaves the root null.
QJsonValue setIn(const QJsonValue& node, const QStringList& path, qsizetype i, const QJsonValue& value)
{
    if (i == path.size())
        return value;
    QJsonObject object = node.isObject() ? node.toObject() : QJsonObject();
    const QJsonValue child = setIn(object.value(path[i]), path, i + 1, value);
    if (child.isNull() || child.isUndefined())
        object.remove(path[i]);
    else
        object.insert(path[i], child);
    return object.isEmpty() ? QJsonValue() : QJsonValue(object);
}

// Canonical decimal index ("0", "17", not "017"), or -1.
qint64 indexOf(const QString& key)
{
    // Nine digits keep the result below 10^9; longer numbers count as ordinary names.
    if (key.isEmpty() || key.size() > 9 || (key.size() > 1 && key[0] == u'0'))
        return -1;
    qint64 n = 0;
    for (QChar c : key) {
        if (c < u'0' || c > u'9')
            return -1;
        n = n * 10 + (c.unicode() - u'0');
    }
    return n;
}

} // namespace

// Empty pieces are skipped, so "/a//b/" gives a, b and "/" gives the empty path, which means the
// root.
std::optional<QStringList> Database::parsePath(const QString& path, QString* why)
{
    QStringList out;
    for (const QString& piece : path.split(u'/', Qt::SkipEmptyParts)) {
        if (!validKey(piece)) {
            *why = QStringLiteral("Invalid path: keys must not be empty or contain . $ # [ ] or control characters.");
            return std::nullopt;
        }
        out.append(piece);
    }
    if (out.size() > maxDepth) {
        *why = QStringLiteral("Invalid path: the path is too deep.");
        return std::nullopt;
    }
    return out;
}

// None means refused, with the reason in `why`; a null value means accepted with nothing to store.
// [1,null,3] becomes {"0":1,"2":3}.
std::optional<QJsonValue> Database::normalize(const QJsonValue& value, int depth, QString* why)
{
    if (value.isArray() || value.isObject()) {
        if (depth >= maxDepth) {
            *why = QStringLiteral("Invalid data; the data is nested too deeply.");
            return std::nullopt;
        }
        QJsonObject out;
        auto add = [&](const QString& key, const QJsonValue& child) {
            auto n = normalize(child, depth + 1, why);
            if (!n)
                return false;
            if (!n->isNull())
                out.insert(key, *n);
            return true;
        };
        if (value.isArray()) {
            const QJsonArray a = value.toArray();
            for (qsizetype i = 0; i < a.size(); ++i)
                if (!add(QString::number(i), a[i]))
                    return std::nullopt;
        } else {
            const QJsonObject o = value.toObject();
            for (auto it = o.begin(); it != o.end(); ++it) {
                if (!validKey(it.key())) {
                    *why = QStringLiteral(
                        "Invalid data; keys must not be empty or contain . $ # [ ] / or control characters.");
                    return std::nullopt;
                }
                if (!add(it.key(), it.value()))
                    return std::nullopt;
            }
        }
        return out.isEmpty() ? QJsonValue() : QJsonValue(out);
    }
    if (value.isUndefined())
        return QJsonValue();
    return value;
}

QJsonValue Database::present(const QJsonValue& stored)
{
    if (!stored.isObject())
        return stored;
    const QJsonObject o = stored.toObject();
    qint64 maxIndex = -1;
    bool allIndices = true;
    for (auto it = o.begin(); it != o.end() && allIndices; ++it) {
        const qint64 n = indexOf(it.key());
        allIndices = n >= 0;
        maxIndex = std::max(maxIndex, n);
    }
    // Shown as an array when more than half of the slots up to the highest
    // index are filled, as the hosted service does.
    if (allIndices && o.size() * 2 > maxIndex + 1) {
        // Keys 0 and 2 fill two of three slots and give an array with null in the gap; keys 0 and
        // 3 fill only half of four and stay an object. This also keeps a lone large index from
        // building a huge array.
        QJsonArray a;
        for (qint64 i = 0; i <= maxIndex; ++i)
            a.append(present(o.value(QString::number(i))));
        return a;
    }
    QJsonObject out;
    for (auto it = o.begin(); it != o.end(); ++it)
        out.insert(it.key(), present(it.value()));
    return out;
}

// A missing key and a path that runs through a scalar both give null.
QJsonValue Database::get(const QStringList& path) const
{
    QJsonValue node = root_;
    for (const QString& key : path) {
        if (!node.isObject())
            return QJsonValue();
        node = node.toObject().value(key);
    }
    return node.isUndefined() ? QJsonValue() : node;
}

// An empty path replaces the whole tree.
void Database::set(const QStringList& path, const QJsonValue& normalized)
{
    root_ = setIn(root_, path, 0, normalized);
}

QString Database::pushKey(qint64 nowMs)
{
    // 8 characters of time then 12 of randomness, from an alphabet in ASCII
    // order so keys sort by creation; within one millisecond the random part
    // counts up instead of being drawn again.
    static const char alphabet[] = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
    // Also taken when the clock steps back: the last time is kept so keys still ascend.
    if (nowMs <= lastPushMs_) {
        nowMs = lastPushMs_;
        int i = 11;
        // Adds one in base 64, carrying leftwards: digits ending 5, 63 become 6, 0. If all twelve
        // are 63 they wrap to zero and the time moves on by one millisecond.
        while (i >= 0 && lastPushRandom_[i] == 63) {
            lastPushRandom_[i] = 0;
            --i;
        }
        if (i >= 0)
            lastPushRandom_[i] = char(lastPushRandom_[i] + 1);
        else
            ++nowMs;
    } else {
        const QByteArray r = Secrets::random(12);
        lastPushRandom_.resize(12);
        // 256 is a multiple of 64, so the remainder favours no character.
        for (int i = 0; i < 12; ++i)
            lastPushRandom_[i] = char(uchar(r[i]) % 64);
    }
    lastPushMs_ = nowMs;
    QString key(20, u'-');
    qint64 t = nowMs;
    // Writes the time in base 64 from the right, with the highest digit first so text order
    // matches time order; 65 becomes "------00".
    for (int i = 7; i >= 0; --i) {
        key[i] = QChar::fromLatin1(alphabet[t % 64]);
        t /= 64;
    }
    for (int i = 0; i < 12; ++i)
        key[8 + i] = QChar::fromLatin1(alphabet[int(lastPushRandom_[i])]);
    return key;
}
