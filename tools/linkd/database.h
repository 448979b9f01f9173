#pragma once

#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <optional>

// The JSON tree of the realtime database. Values are kept normalised: no
// nulls, no empty objects, arrays stored as objects keyed "0", "1", … and
// shown as arrays again when read, the way the hosted service does it.
// Not thread-safe: the server holds its lock around every use.
class Database {
public:
    static constexpr int maxDepth = 32;
    static constexpr int maxKeyBytes = 768;

    // Splits "a/b/c" into its non-empty pieces; none when a piece is not a
    // valid key or the path is too deep.
    static std::optional<QStringList> parsePath(const QString& path, QString* why);

    // Checks keys and depth and normalises; none with a reason when the value
    // cannot be stored. `depth` is the depth at which the value will sit.
    static std::optional<QJsonValue> normalize(const QJsonValue& value, int depth, QString* why);

    // The stored form as clients see it: dense integer-keyed objects as arrays.
    static QJsonValue present(const QJsonValue& stored);

    // The value at a path, Null when nothing is there.
    QJsonValue get(const QStringList& path) const;

    // Stores an already normalised value (Null removes) and prunes the parents
    // left empty.
    void set(const QStringList& path, const QJsonValue& normalized);

    // A new child key that sorts after every key made before it.
    QString pushKey(qint64 nowMs);

    const QJsonValue& root() const { return root_; }
    void setRoot(const QJsonValue& root) { root_ = root; }

private:
    QJsonValue root_;
    qint64 lastPushMs_ = -1;
    QByteArray lastPushRandom_;
};
