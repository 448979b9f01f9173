#pragma once

// A sending engine behind the application's router, and receivers scripted by
// the tests, all over TCP on loopback with real PeerLinks.

#include "model/outgoing_transfer.h"
#include "net/key_table.h"
#include "net/peer_link.h"
#include "net/transfer_headers.h"
#include "net/wire_crypto.h"
#include "platform/on_main.h"
#include "send/sender.h"
#include "service/callback_request.h"
#include "support/fake_sender_app.h"
#include "support/loopback_router.h"
#include "support/wait_for.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace sendtest {

using testsupport::waitFor;

using TestApp = testsupport::FakeSenderApp;

// Files on disk and the outgoing transfer that sends them.
struct Package {
    QTemporaryDir dir;
    OutgoingTransfer transfer;

    Package(const QString& project, double created, const std::vector<std::pair<QString, QByteArray>>& files)
    {
        transfer.id = QUuid::createUuid();
        transfer.linkID = QStringLiteral("ABCDEFGHJKMN");
        transfer.secret = WireCrypto::newSecret();
        transfer.fromName = QStringLiteral("Ada Sender");
        transfer.company = QStringLiteral("Analytical Ltd");
        transfer.fromEmail = QStringLiteral("ada@example.com");
        transfer.project = project;
        transfer.details = QStringLiteral("Here you are.");
        transfer.created = platform::Date { created };
        qint64 index = 0;
        for (const auto& [name, bytes] : files) {
            const QString path = dir.filePath(name);
            QDir().mkpath(QFileInfo(path).path());
            QFile f(path);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(bytes);
            transfer.files.push_back(FileEntry { index++, name, bytes.size() });
            transfer.paths.append(path);
        }
    }

    WireCrypto crypto() const
    {
        return WireCrypto(transfer.id, WireCrypto::key(*WireCrypto::decodeSecret(transfer.secret)));
    }
};

// The engine behind the application's router, listening on loopback.
class SenderRig {
public:
    SenderRig()
    {
        EXPECT_TRUE(router->listening());
        port = router->port();
    }

    TestApp app;
    Sender sender { app };
    // Declared after the engine it routes to, so it goes first.
    std::unique_ptr<ConnectionRouter> router = testsupport::loopbackRouter({ &sender });
    quint16 port = 0;
};

// A receiver whose every step the test writes: one link to the sender,
// every message it gets collected on the main thread.
class ScriptedReceiver {
public:
    ScriptedReceiver(quint16 port, const WireCrypto& crypto, QString name = QStringLiteral("Rex Receiver"),
        QUuid receiverID = QUuid::createUuid())
        : receiverID(receiverID)
        , name(std::move(name))
        , port(port)
        , crypto(crypto)
    {
    }

    ~ScriptedReceiver()
    {
        for (const auto& l : links)
            l->cancel();
    }

    // Opens another connection to the sender; it becomes links.back().
    std::shared_ptr<PeerLink> connect()
    {
        auto link = std::make_shared<PeerLink>(QStringLiteral("127.0.0.1"), port, crypto);
        const size_t number = links.size();
        auto box = inbox;
        auto shut = closedLinks;
        link->setHandlers([box, number](WireMessage m) { onMain([box, number, m] {
                                                             box->push_back({ number, m });
                                                         }); },
            [shut, number](const PeerLink::State& s) {
                if (s.isClosed())
                    onMain([shut, number] { shut->insert(number); });
            });
        link->start();
        links.push_back(link);
        return link;
    }

    void send(WireMessage m, size_t on = 0) { links.at(on)->send(std::move(m)); }
    void hello(size_t on = 0)
    {
        send(WireMessage(WireKind::hello, HelloHeader { receiverID, name, QStringLiteral("rex@example.com"), 1 }), on);
    }
    void start(size_t on = 0) { send(WireMessage(WireKind::start, EmptyHeader {}), on); }
    void request(qint64 file, std::vector<qint64> indices, qint64 pieceSize, size_t on = 0)
    {
        send(WireMessage(WireKind::request, RequestHeader { file, std::move(indices), pieceSize }), on);
    }

    // Messages of one kind received so far, in arrival order.
    std::vector<WireMessage> got(WireKind kind) const
    {
        std::vector<WireMessage> out;
        for (const auto& [link, m] : *inbox) {
            if (m.kind == kind)
                out.push_back(m);
        }
        return out;
    }

    // Waits until `count` messages of that kind have arrived.
    bool waitFor(WireKind kind, size_t count = 1, int ms = 10000) const
    {
        return testsupport::waitFor([&] { return got(kind).size() >= count; }, ms);
    }

    template <typename H> std::optional<H> last(WireKind kind) const
    {
        const auto all = got(kind);
        if (all.empty())
            return std::nullopt;
        return all.back().decode<H>();
    }

    bool isClosed(size_t link = 0) const { return closedLinks->contains(link); }

    QUuid receiverID;
    QString name;
    quint16 port;
    WireCrypto crypto;
    std::vector<std::shared_ptr<PeerLink>> links;
    std::shared_ptr<std::vector<std::pair<size_t, WireMessage>>> inbox
        = std::make_shared<std::vector<std::pair<size_t, WireMessage>>>();
    std::shared_ptr<std::set<size_t>> closedLinks = std::make_shared<std::set<size_t>>();
};

} // namespace sendtest
