#pragma once

#include "cloud/cloud_http.h"

#include <QByteArray>
#include <atomic>

class QNetworkRequest;

// The HTTP/1.1 client of large request bodies (upload chunks of 1 MiB and
// more). Qt's HTTP stack takes a request body 16 KiB at a time, each piece
// asked for from the thread that made the request and handed over to its
// own HTTP thread, so a connection waits on those round trips rather than
// on the network. This client writes the body straight from its buffer into
// the socket instead: TLS through OpenSSL with the system's trusted
// certificates and the host name checked, plain TCP only to a configured
// base address of a provider (the local stand-ins). Every other request
// stays on QNetworkAccessManager.
//
// Calls block the calling thread; CloudHTTP makes them on the threads it
// keeps for large bodies. Each thread keeps its own connections alive
// between requests (thread_local), so no connection is shared between
// threads and nothing here takes a lock.
namespace BodyClient {

// Body bytes of an answer kept; the answers to uploads are small JSON.
inline constexpr qsizetype answerCap = 1 << 20;

// Whether a request may go this way: https, or http to a provider's
// configured base address; a method that is a token; headers free of
// control characters. Anything else goes through Qt as before.
bool handles(const QNetworkRequest& request, const QByteArray& method);

// Sends the request with `body` and reads its answer, whatever its status,
// never following a redirect. Gives up when nothing moves for the request's
// transfer time-out (on platform::Clock, so tests step it) and soon after
// `cancelled` is set. Throws Cloud::NetworkError when no answer came.
CloudHTTP::Reply exchange(const QNetworkRequest& request, const QByteArray& method, const QByteArray& body,
    const std::atomic<bool>& cancelled);

// Closes the calling thread's kept connections.
void closeConnections();

// Makes every request under way, and any made later, give up at its next
// wait: the process is ending.
void shutDown();

// Reads the system's trusted certificates again. For tests that point
// SSL_CERT_FILE at an authority of their own.
void reloadTrust();

// Connections opened by this process so far (tests show keep-alive with it).
int connectionsOpened();

} // namespace BodyClient
