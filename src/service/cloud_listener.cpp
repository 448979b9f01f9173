/*
 * Keeps one event stream open and reports changes, as a loop of single passes. step() asks for the
 * path, fetchToken() awaits a token and connectTo() opens the stream; onReadyRead() cuts it into
 * lines for handleLine(). A pass that fails or ends comes back to step() through pause() and the
 * one timer. A non-null `reply_` means a stream is open, and drop() is the one place that closes
 * it; once `cancelled_` is set, no new pass starts.
 */
#include "cloud_listener.h"

#include "cloud.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {

// Counts silence, not the length of the stream, which may stay open for as long as data keeps
// arriving.
constexpr int streamTimeoutMs = 120000;
// Must hold the longest name handleLine() compares, "event: auth_revoked" with 19 characters.
constexpr qsizetype headBytes = 32;

} // namespace

namespace Cloud {

Listener::Listener(PathSource path, TokenSource token, std::function<void()> onChange, Pauses pauses)
    : path_(std::move(path))
    , token_(std::move(token))
    , onChange_(std::move(onChange))
    , pauses_(pauses)
{
    // Each pass arms the timer again itself; a repeating timer could start a second stream beside
    // an open one.
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &Listener::step);
    // The first pass runs from the event loop, so the owner has stored the
    // listener before its callbacks are first asked.
    QMetaObject::invokeMethod(this, &Listener::step, Qt::QueuedConnection);
}

Listener::~Listener()
{
    cancel();
}

void Listener::cancel()
{
    cancelled_ = true;
    timer_.stop();
    drop();
}

void Listener::pause(std::chrono::milliseconds delay)
{
    if (!cancelled_)
        timer_.start(delay);
}

void Listener::step()
{
    if (cancelled_)
        return;
    const std::optional<QString> path = path_();
    if (!path)
        return pause(pauses_.idle);
    fetchToken(QPointer<Listener>(this), *path);
}

QCoro::Task<> Listener::fetchToken(QPointer<Listener> self, QString path)
{
    // The callable is copied into this coroutine because the listener, and `token_` with it, may
    // be destroyed during the wait.
    TokenSource source = self->token_;
    std::optional<QString> token;
    try {
        token = co_await source();
    } catch (...) {
        // A failed fetch counts as having no token, so connectTo() waits the idle pause instead of
        // letting the loop end.
        token.reset();
    }
    if (!self || self->cancelled_)
        co_return;
    self->connectTo(path, token);
}

void Listener::connectTo(const QString& path, const std::optional<QString>& token)
{
    if (!token)
        return pause(pauses_.idle);
    const auto address = url(path, *token);
    if (!address)
        return pause(pauses_.idle);
    QNetworkRequest req(*address);
    req.setRawHeader("Accept", "text/event-stream");
    req.setTransferTimeout(streamTimeoutMs);
    reply_ = network().get(req);
    ++connections_;
    statusChecked_ = false;
    head_.clear();
    connect(reply_, &QNetworkReply::readyRead, this, &Listener::onReadyRead);
    connect(reply_, &QNetworkReply::finished, this, &Listener::onFinished);
}

void Listener::onReadyRead()
{
    if (!reply_ || cancelled_)
        return;
    if (!statusChecked_) {
        const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid() || status.toInt() != 200) {
            drop();
            return pause(pauses_.retry);
        }
        statusChecked_ = true;
    }
    const QByteArray data = reply_->readAll();
    for (char c : data) {
        if (c == '\n') {
            // Copied and cleared first: handling the line may close the stream or destroy the
            // listener. Text without a line end stays in `head_`, so a line split over two reads
            // is still put together.
            const QByteArray head = head_;
            head_.clear();
            if (!handleLine(head))
                return;
        } else if (c != '\r' && head_.size() < headBytes) {
            head_.append(c);
        }
    }
}

bool Listener::handleLine(const QByteArray& head)
{
    if (cancelled_)
        return false;
    if (head.startsWith("event: put") || head.startsWith("event: patch")) {
        QPointer<Listener> self(this);
        onChange_();
        // The callback may have destroyed the listener, so `self` is tested before any member is
        // touched.
        return self && !cancelled_ && reply_;
    }
    if (head.startsWith("event: auth_revoked") || head.startsWith("event: cancel")) {
        drop();
        pause(pauses_.retry);
        return false;
    }
    return true;
}

void Listener::onFinished()
{
    if (!reply_ || sender() != reply_)
        return;
    // Whatever ended the stream (its end, a read error, a refusal before
    // any data), the next pass starts over after the pause.
    drop();
    pause(pauses_.retry);
}

void Listener::drop()
{
    if (!reply_)
        return;
    QNetworkReply* reply = reply_;
    // The order matters: abort() emits finished at once, and with the pointer still set and the
    // signals connected onFinished() would run in the middle of this and arm the timer, even for a
    // plain drop.
    reply_ = nullptr;
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->deleteLater();
    head_.clear();
    statusChecked_ = false;
}

std::unique_ptr<Listener> listen(
    Listener::PathSource path, Listener::TokenSource token, std::function<void()> onChange, Listener::Pauses pauses)
{
    return std::make_unique<Listener>(std::move(path), std::move(token), std::move(onChange), pauses);
}

} // namespace Cloud
