#pragma once

// The real sending and receiving engines in one process, each behind its own
// ConnectionRouter on loopback: the sender's routes by its key table, the
// receiver's (a sender dialling back) by the dial-back registry.

#include "model/outgoing_transfer.h"
#include "net/network_info.h"
#include "net/wire_crypto.h"
#include "platform/on_main.h"
#include "receive/receiver.h"
#include "receiver_test_support.h"
#include "send/link_payload_builder.h"
#include "send/sender.h"
#include "service/callback_registry.h"
#include "support/fake_sender_app.h"
#include "support/loopback_router.h"
#include "support/test_config.h"

#include <QCoroTask>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace testsupport {

using SenderApp = FakeSenderApp;

using ReceiverApp = FakeReceiverApp;

using Files = std::vector<std::pair<QString, QByteArray>>;

class EngineRig {
public:
    // Starts both routers; the receiver's port becomes this computer's
    // listening port (the configuration's port), which dial-back requests name.
    EngineRig()
        : receiver(std::make_unique<Receiver>(receiverApp))
        , senderRouter(loopbackRouter({ &sender }))
        , receiverRouter(loopbackRouter({ receiver.get() }))
    {
        if (receiverRouter->listening())
            configure([&](platform::Config& c) { c.port = QString::number(receiverRouter->port()); });
    }
    ~EngineRig()
    {
        // The routers first: nothing is routed to an engine going away.
        senderRouter.reset();
        receiverRouter.reset();
        receiver.reset();
    }

    bool listening() const { return senderRouter->listening() && receiverRouter->listening(); }

    // Files on disk in `source` and the outgoing transfer that sends them,
    // added to the sending engine.
    OutgoingTransfer publish(const QTemporaryDir& source, const Files& files)
    {
        std::vector<std::pair<QString, qint64>> sizes;
        for (const auto& [name, bytes] : files) {
            const QString path = source.filePath(name);
            QDir().mkpath(QFileInfo(path).path());
            QFile f(path);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            EXPECT_EQ(f.write(bytes), bytes.size());
            sizes.emplace_back(name, bytes.size());
        }
        return publishOnDisk(source, sizes);
    }

    // The same for files already written, by name and size.
    OutgoingTransfer publishOnDisk(const QTemporaryDir& source, const std::vector<std::pair<QString, qint64>>& files)
    {
        OutgoingTransfer t;
        t.id = QUuid::createUuid();
        t.linkID = QStringLiteral("ABCDEFGHJKMN");
        t.secret = WireCrypto::newSecret();
        t.fromName = QStringLiteral("Ada Sender");
        t.fromEmail = QStringLiteral("ada@example.com");
        t.project = QStringLiteral("Engines");
        t.created = platform::Clock::now();
        qint64 index = 0;
        for (const auto& [name, size] : files) {
            t.files.push_back(FileEntry { index++, name, size });
            t.paths.append(source.filePath(name));
        }
        sender.add(t);
        return t;
    }

    // The code of a transfer as published with these addresses (by default
    // the sender's real ones).
    QString code(const OutgoingTransfer& t, std::optional<quint16> port = std::nullopt,
        std::optional<QString> uid = std::nullopt) const
    {
        LinkPayloadBuilder::Reach reach;
        reach.hosts = NetworkInfo::linkHosts(std::nullopt);
        reach.port = port.value_or(senderRouter->port());
        reach.uid = uid;
        return LinkPayloadBuilder::build(t, reach, platform::Clock::now()).code();
    }

    QUuid open(const QString& code)
    {
        const auto problem = QCoro::waitFor(receiver->open(code));
        EXPECT_FALSE(problem.has_value()) << problem.value_or("").toStdString();
        const auto payload = LinkPayload::fromCode(code);
        return payload ? payload->t : QUuid();
    }

    const IncomingTransfer& in(const QUuid& id) const { return *transferIn(*receiver, id); }

    bool manifestArrives(const QUuid& id, int timeoutMs = 60000) const
    {
        return waitFor(
            [&] { return in(id).state == IncomingTransfer::State::needsAccept && !in(id).files.empty(); }, timeoutMs);
    }

    // Everything below the transfer's folder but the receipt.
    std::map<QString, QByteArray> received(const QUuid& id) const
    {
        auto all = digests(in(id).folder.value_or(QString()));
        all.erase(QStringLiteral("Transfer Info.txt"));
        return all;
    }

    static std::map<QString, QByteArray> sent(const Files& files)
    {
        std::map<QString, QByteArray> out;
        for (const auto& [name, bytes] : files)
            out[name] = sha256(bytes);
        return out;
    }

    SenderApp senderApp;
    Sender sender { senderApp };
    ReceiverApp receiverApp;
    std::unique_ptr<Receiver> receiver;
    // Declared after the engines they route to.
    std::unique_ptr<ConnectionRouter> senderRouter;
    std::unique_ptr<ConnectionRouter> receiverRouter;
};

} // namespace testsupport
