#pragma once

// What the receiver tests share: a stand-in for the central model, files
// with recognisable bytes, and folder comparison by SHA-256.

#include "model/incoming_transfer.h"
#include "net/dialer.h"
#include "receive/receiver.h"
#include "support/fake_receiver_app.h"
#include "support/links_settled.h"
#include "support/wait_for.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QObject>
#include <QString>
#include <map>
#include <vector>

namespace testsupport {

using TestApp = FakeReceiverApp;

// Waits until a dial has begun. Its addresses' staggered starts count from
// that moment on the stepped clock, so a test steps the clock past them only
// after this; stepped before, the later addresses would never get their turn.
inline bool dialBegins()
{
    return waitFor([] { return Dialer::pendingTasks() > 0; });
}

// Bytes that differ from file to file and from offset to offset.
inline QByteArray bytesOf(qint64 size, int seed)
{
    QByteArray b(qsizetype(size), Qt::Uninitialized);
    quint32 x = 2166136261u ^ quint32(seed);
    for (qint64 i = 0; i < size; ++i) {
        x = x * 16777619u + 1013904223u;
        b[qsizetype(i)] = char(x >> 24);
    }
    return b;
}

// Relative path -> SHA-256 of every regular file below `folder`.
inline std::map<QString, QByteArray> digests(const QString& folder)
{
    std::map<QString, QByteArray> out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        QCryptographicHash h(QCryptographicHash::Sha256);
        h.addData(&f);
        out[QDir(folder).relativeFilePath(path)] = h.result().toHex();
    }
    return out;
}

inline QByteArray sha256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

inline const IncomingTransfer* transferIn(const Receiver& r, const QUuid& id)
{
    for (const auto& t : r.transfers()) {
        if (t.id == id)
            return &t;
    }
    return nullptr;
}

inline bool reaches(const Receiver& r, const QUuid& id, IncomingTransfer::State state, int timeoutMs = 90000)
{
    return waitFor(
        [&] {
            const auto* t = transferIn(r, id);
            return t && t->state == state;
        },
        timeoutMs);
}

// linksSettled() between a receiver's links of a transfer (none once it
// stopped) and those of the peer playing its sender.
template <class Peer> inline bool peersSettled(const Receiver& r, const QUuid& id, const Peer& peer)
{
    const IncomingSession* live = r.liveState(id);
    return linksSettled(live ? live->links : std::vector<std::shared_ptr<PeerLink>> {}, peer.links());
}

// Gives dials still under way (a receiver that went away, a sender that
// stopped) the moment they need to end, so no test leaves one suspended.
inline void letDialsEnd()
{
    waitFor([] { return Dialer::pendingTasks() == 0; }, 20000);
}

} // namespace testsupport
