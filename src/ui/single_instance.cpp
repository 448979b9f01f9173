/*
 * Lets one running copy per user take the arguments of later launches over a local socket.
 * handOver() first tries to reach a listening copy and returns true once the message is written;
 * otherwise it sets up the server itself and returns false. Messages that arrive there go through
 * read(), which waits for a complete frame and emits received().
 */
#include "single_instance.h"

#include "model/prefs.h"

#include <QDataStream>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <unistd.h>

namespace {

constexpr int connectMs = 1000;
constexpr int writeMs = 5000;
// Arguments are a few paths or one address: a peer that says it sends more is
// not one of ours.
constexpr qint64 maxMessageBytes = 1 << 20;

QString runtimeFolder()
{
    // A configured home takes precedence, so copies with different homes use different sockets and
    // do not find each other.
    if (const auto home = Prefs::home())
        return *home;
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        dir = QDir::tempPath();
    return dir;
}

} // namespace

SingleInstance::SingleInstance(QObject* parent)
    : QObject(parent)
{
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::socketPath()
{
    // The runtime folder is the user's own; the uid keeps copies of several
    // users apart where it falls back to the shared temporary folder.
    return QDir(runtimeFolder()).filePath(QStringLiteral("kestrove-%1.sock").arg(::getuid()));
}

bool SingleInstance::listening() const
{
    return server_ && server_->isListening();
}

bool SingleInstance::handOver(const QStringList& arguments)
{
    const QString path = socketPath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Held until the function returns, so a launch at the same moment waits, up to five seconds,
    // for this one to finish listening or handing over.
    QLockFile lock(path + QStringLiteral(".lock"));
    lock.tryLock(writeMs);

    QLocalSocket socket;
    socket.connectToServer(path);
    if (socket.waitForConnected(connectMs)) {
        QByteArray message;
        QDataStream out(&message, QIODevice::WriteOnly);
        out << QDir::currentPath() << arguments;
        QByteArray framed;
        // The length goes first as four bytes: a 300-byte message is sent as 304.
        QDataStream(&framed, QIODevice::WriteOnly) << quint32(message.size());
        socket.write(framed + message);
        bool written = true;
        while (written && socket.bytesToWrite() > 0)
            written = socket.waitForBytesWritten(writeMs);
        socket.disconnectFromServer();
        if (socket.state() != QLocalSocket::UnconnectedState)
            socket.waitForDisconnected(writeMs);
        if (written)
            return true;
    }

    // Nobody answers: a socket left by a copy that crashed is taken over.
    QLocalServer::removeServer(path);
    server_ = std::make_unique<QLocalServer>();
    // Limits connections to the same user and has to be set before listen().
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            // Data may have arrived before readyRead was connected, so it is checked once at once.
            read(socket);
        }
    });
    server_->listen(path);
    return false;
}

void SingleInstance::read(QLocalSocket* socket)
{
    if (socket->bytesAvailable() < 4)
        return;
    quint32 size = 0;
    // Peeking leaves the length in the buffer, so an incomplete frame can be measured again at the
    // next readyRead.
    QDataStream(socket->peek(4)) >> size;
    if (size > maxMessageBytes) {
        socket->abort();
        return;
    }
    if (socket->bytesAvailable() < 4 + qint64(size))
        return;
    socket->read(4);
    QString workingFolder;
    QStringList arguments;
    QDataStream in(socket->read(size));
    in >> workingFolder >> arguments;
    // A message that does not decode is dropped without a signal.
    if (in.status() != QDataStream::Ok)
        return;
    emit received(arguments, workingFolder);
}
