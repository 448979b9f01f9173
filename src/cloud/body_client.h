#pragma once

#include "cloud/cloud_http.h"

#include <QByteArray>
#include <atomic>
#include <optional>

class QNetworkRequest;

// The HTTP/1.1 client of large request bodies (upload chunks of 1 MiB and
// more) and of downloads, on libcurl. Qt's HTTP stack takes a request body
// 16 KiB at a time, each piece asked for from the thread that made the
// request and handed over to its own HTTP thread, so a connection waits on those round trips
// rather than on the network. libcurl sends the body from the caller's
// buffer on the calling thread instead: TLS 1.2 and later with the system's
// trusted certificates (SSL_CERT_FILE and SSL_CERT_DIR when set) and the
// host name checked, plain http only to a configured base address of a
// provider (the local stand-ins), never a redirect followed, and the proxy
// the environment names (https_proxy, http_proxy, no_proxy), but never for
// this computer's loopback. Downloads come here so that what a server sends
// is looked at as it arrives and only the asked bytes are kept: Qt buffers
// an answer before its reader can refuse it. Every other request stays on
// QNetworkAccessManager.
//
// Calls block the calling thread; CloudHTTP makes them on the threads it
// keeps for large bodies and for downloads. Each thread has its own libcurl handles, reused
// from request to request with the connections they keep alive
// (thread_local), so no handle or connection is shared between threads; the
// one lock, on the trust settings, is held only to copy them as a request
// starts.
namespace BodyClient {

// Body bytes of an answer kept; the answers to uploads are small JSON.
inline constexpr qsizetype answerCap = 1 << 20;

// Whether a request may go this way: https, or http to a provider's
// configured base address; a method that is a token; headers free of
// control characters. Anything else goes through Qt as before.
bool handles(const QNetworkRequest& request, const QByteArray& method);

// Sends the request with `body` and reads its answer, whatever its status,
// never following a redirect. An answer whose body passes answerCap comes
// back cut there with `overflow`. Gives up when nothing moves for the
// request's transfer time-out (on platform::Clock, so tests step it) and
// within about 50 ms of `cancelled`, or `stop` when given, being set. Throws
// Cloud::NetworkError when no answer came.
CloudHTTP::Reply exchange(const QNetworkRequest& request, const QByteArray& method, const QByteArray& body,
    const std::atomic<bool>& cancelled, const std::atomic<bool>* stop = nullptr);

// What a download keeps of an answer, and how long it may take.
struct Window {
    // With a length, the bytes offset … offset + length − 1 are wanted. A
    // 200 answer that says it is longer than that, or that doesn't say and
    // runs past it, is the whole object (the range was ignored): its first
    // `offset` bytes are passed over as they arrive (of an unsized one, what
    // came before the window is let go of then) and the exchange ends as
    // soon as the window is in. Any other 2xx answer is kept up to `length`
    // bytes.
    // Without a length, the whole body is wanted, up to `cap` bytes.
    qint64 offset = 0;
    std::optional<qint64> length;
    qint64 cap = answerCap;
    // Seconds the whole exchange may take, on platform::Clock, however
    // steadily its bytes come; 0 for no such bound.
    double deadline = 0;
};

// Body bytes kept past `length` or `cap` only to count them, so that an
// answer a little long is told apart from one that doesn't end.
inline constexpr qint64 countedPast = 64 << 10;

// Sends a bodiless request and reads its answer as `window` says, whatever
// its status, never following a redirect; an error answer (outside 2xx)
// keeps at most its first answerCap bytes. A body that ran past its bound is
// stopped there and comes back with `overflow`; a whole object cut to the
// window comes back with `windowed`. The time-outs and cancellation of
// exchange(); the deadline's failure is a time-out as well.
CloudHTTP::Reply download(
    const QNetworkRequest& request, const QByteArray& method, const Window& window, const std::atomic<bool>& cancelled);

// Body bytes that downloads under way hold now, and the most they held at
// once since resetPeakHeld() (tests show the bound with it).
qint64 heldNow();
qint64 peakHeld();
void resetPeakHeld();

// Closes the calling thread's kept connections.
void closeConnections();

// Makes every request under way, and any made later, give up at its next
// look at the clock: the process is ending.
void shutDown();

// Reads SSL_CERT_FILE and SSL_CERT_DIR again; every thread's connections
// made under the old trust are dropped before its next request. For tests
// that point SSL_CERT_FILE at an authority of their own.
void reloadTrust();

// Connections opened by this process so far (tests show keep-alive with it).
int connectionsOpened();

} // namespace BodyClient
