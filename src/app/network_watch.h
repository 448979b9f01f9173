#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <optional>

// Watches the computer's network for the moments when peers that could not be
// reached may be reachable again. Describes the network as the names of the
// interfaces that are up and carry an address, joined by ",", or "offline";
// reports the description on start and whenever it may have changed (Qt's
// network information where a backend exists, and a coarse poll, since many
// systems have none). Owned by the central model; main thread.
class NetworkWatch : public QObject {
    Q_OBJECT

public:
    explicit NetworkWatch(QObject* parent = nullptr);

    void start();

    static QString describe();

    // Whether a new description calls for a retry of waiting peers: not on the
    // first report, not when nothing changed, not when the network went away.
    static bool shouldRetry(const std::optional<QString>& last, const QString& now);

signals:
    void report(const QString& description);

private:
    void check();

    QTimer poll_;
    std::optional<QString> last_;
};
