#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkReply;

namespace Cloud {

// How long a listener waits before asking again: `idle` while there is no
// path, token or valid address, `retry` after a connection failed or ended.
struct ListenerPauses {
    std::chrono::milliseconds idle { 30000 };
    std::chrono::milliseconds retry { 5000 };
};

// Follows one database path with an event stream and calls onChange for each
// put or patch event, reconnecting for ever after the pauses above; a stream
// the server cancels or revokes is opened again with a fresh token.
// Lives on the main thread, as do its callbacks. cancel() or destruction
// stops it at once, even mid-read.
class Listener : public QObject {
    Q_OBJECT
public:
    using PathSource = std::function<std::optional<QString>()>;
    using TokenSource = std::function<QCoro::Task<std::optional<QString>>()>;

    using Pauses = ListenerPauses;

    Listener(PathSource path, TokenSource token, std::function<void()> onChange, Pauses pauses = {});
    ~Listener() override;

    void cancel();
    bool isCancelled() const { return cancelled_; }
    // Connections opened so far; for tests and diagnostics.
    int connections() const { return connections_; }

private:
    void step();
    void pause(std::chrono::milliseconds delay);
    static QCoro::Task<> fetchToken(QPointer<Listener> self, QString path);
    void connectTo(const QString& path, const std::optional<QString>& token);
    void onReadyRead();
    void onFinished();
    // Returns false when the listener stopped reading (or is gone).
    bool handleLine(const QByteArray& head);
    void drop();

    PathSource path_;
    TokenSource token_;
    std::function<void()> onChange_;
    Pauses pauses_;
    QTimer timer_;
    QNetworkReply* reply_ = nullptr;
    bool statusChecked_ = false;
    // The beginning of the line being read: only the event name matters, so
    // data lines are never kept whole.
    QByteArray head_;
    bool cancelled_ = false;
    int connections_ = 0;
};

// Starts a listener; the caller keeps it and destroys it to stop listening.
std::unique_ptr<Listener> listen(Listener::PathSource path, Listener::TokenSource token, std::function<void()> onChange,
    Listener::Pauses pauses = {});

} // namespace Cloud
