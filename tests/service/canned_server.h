/*
 * Runs on the Qt event loop and not on a thread of its own, so a test must keep the loop turning
 * to get an answer. Each socket collects its bytes in a buffer until a whole request is there; the
 * request is then stored, given to the responder, and the returned bytes are written unchanged. A
 * test can therefore send raw or odd replies, or build a regular one with response().
 */
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>

// A loopback HTTP server that answers each request with a response the test
// chooses (by default one fixed response), and keeps the requests it got.
// With `keepOpen` the connection stays open after the response, as an event
// stream's does.
class CannedServer {
public:
    using Responder = std::function<QByteArray(const QByteArray& request)>;

    explicit CannedServer(QByteArray response, bool keepOpen = false)
        : CannedServer([response](const QByteArray&) { return response; }, keepOpen)
    {
    }

    explicit CannedServer(Responder responder, bool keepOpen = false)
        : responder_(std::move(responder))
        , keepOpen_(keepOpen)
    {
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                ++connections;
                // Shared with the readyRead handler, which runs long after this loop has ended;
                // each socket needs its own buffer, as requests may arrive in pieces.
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
                    buffer->append(s->readAll());
                    const qsizetype end = buffer->indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    const qsizetype length = contentLength(buffer->left(end));
                    // The 4 is the blank line's "\r\n\r\n". With a head of 50 bytes and a
                    // Content-Length of 10, nothing is answered before 64 bytes are there.
                    if (buffer->size() < end + 4 + length)
                        return;
                    const QByteArray request = buffer->left(end + 4 + length);
                    buffer->remove(0, end + 4 + length);
                    requests.append(request);
                    s->write(responder_(request));
                    // disconnectFromHost() waits until pending data is written, so the response is
                    // not cut off.
                    if (!keepOpen_)
                        s->disconnectFromHost();
                });
            }
        });
    }

    // "http://127.0.0.1:PORT"
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }

    int connections = 0;
    QList<QByteArray> requests;

    static QByteArray body(const QByteArray& request) { return request.mid(request.indexOf("\r\n\r\n") + 4); }

    static QByteArray response(
        int status, const QByteArray& body, const QByteArray& type = QByteArrayLiteral("application/json"))
    {
        return "HTTP/1.1 " + QByteArray::number(status) + " Status\r\nContent-Type: " + type
            + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }

private:
    // Lines are split at '\n', and trimmed() drops the '\r' that is left. 15 is the length of
    // "content-length:". A request without that header counts as having no body.
    static qsizetype contentLength(const QByteArray& head)
    {
        for (const QByteArray& line : head.split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                return line.mid(15).trimmed().toLongLong();
        }
        return 0;
    }

    QTcpServer server_;
    Responder responder_;
    bool keepOpen_;
};
