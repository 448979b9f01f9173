// Two kestrove processes and the test cloud: the sender uploads a cloud copy
// and exits, the receiver fetches everything from the cloud, and the sender,
// back again, takes the receiver's sealed "@done" notice (and not a forged
// one) as the transfer's delivery.
#include "e2e/cloud_fixture.h"
#include "model/link_payload.h"
#include "model/saved_state.h"
#include "platform/wire_json.h"
#include "service/callback_request.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using e2e::KestroveProcess;

namespace {

class CloudCopyTest : public e2e::CloudFixture {
protected:
    void SetUp() override
    {
        CloudFixture::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be asked
        // for here before files are written.
        if (HasFatalFailure())
            return;
        // Three shapes of file: a small one, an empty one, and one in a subfolder of 9 MiB and 77
        // bytes, so its size is no round number.
        e2e::writeFile(root.path() + "/Package/a.txt", 1000, 41);
        e2e::writeFile(root.path() + "/Package/empty", 0, 42);
        e2e::writeFile(root.path() + "/Package/pictures/large.raw", 9 * 1024 * 1024 + 77, 43);
    }

    std::unique_ptr<KestroveProcess> instance(const QString& home, const QString& uid)
    {
        return cloudInstance(home, uid);
    }

    // Reads the sender's state from its home on disk, not from a running process, and looks at the
    // first outgoing transfer only. Nothing is returned when none is saved.
    std::optional<OutgoingTransfer> sentTransfer()
    {
        const SavedState state = e2e::savedState(senderHome.path());
        if (state.outgoing.empty())
            return std::nullopt;
        return state.outgoing.front();
    }

    // Drops a notice into the sender's callback list as another computer would.
    void post(const CallbackRequest& request)
    {
        // The folder carries the uid the sender is started with. A fresh UUID as file name keeps
        // one notice from overwriting another.
        const QString folder = QDir(callbacks.path()).filePath(QStringLiteral("sender1"));
        QDir().mkpath(folder);
        QFile file(QDir(folder).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces) + ".json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(wirejson::encode(request.toJson()));
    }
};

} // namespace

TEST_F(CloudCopyTest, TheReceiverFetchesTheCopyWhileTheSenderIsAwayAndItsSealedNoticeMarksTheTransferOnce)
{
    auto a = instance(senderHome.path(), QStringLiteral("sender1"));
    a->set(QStringLiteral("KESTROVE_SEND"), root.path() + QStringLiteral("/Package"));
    a->set(QStringLiteral("KESTROVE_SEND_CODE"), codeFile);
    ASSERT_TRUE(a->start());
    // The code file is read by this test and by the receiver, so the sender may be stopped only
    // after this line.
    ASSERT_TRUE(a->waitForLine(QStringLiteral("send test: cloud code written"), 120000))
        << a->transcript().toStdString();
    a->stop();

    QFile codeText(codeFile);
    ASSERT_TRUE(codeText.open(QIODevice::ReadOnly));
    const auto payload = LinkPayload::fromCode(QString::fromUtf8(codeText.readAll()));
    ASSERT_TRUE(payload && payload->o) << "the code names the copy";
    // The forged notice uses the real transfer's id, so it cannot be dismissed as belonging to an
    // unknown transfer.
    const QString share = wirejson::uuidText(payload->t);

    // A notice without proof, sent before the receiver's: it must change nothing.
    post(CallbackRequest { share, { QStringLiteral("@done"), QStringLiteral("Mallory") }, 0, 1 });

    auto b = instance(receiverHome.path(), QStringLiteral("receiver1"));
    b->set(QStringLiteral("KESTROVE_OPEN"), codeFile);
    b->set(QStringLiteral("KESTROVE_ACCEPT_INTO"), out.path());
    b->set(QStringLiteral("KESTROVE_TEST_NAME"), QStringLiteral("Rita Receiver"));
    ASSERT_TRUE(b->start());
    const auto received = b->waitForLine(e2e::receivedPattern, 120000);
    ASSERT_TRUE(received) << b->transcript().toStdString();
    EXPECT_EQ(e2e::received(received->captured(1)), e2e::package(root.path(), QStringLiteral("Package")));
    EXPECT_TRUE(b->transcript().contains(QStringLiteral("receiver: manifest from Test Cloud")));
    // Stopping the receiver before this line could end it with its notice still unsent.
    ASSERT_TRUE(b->waitForLine(QStringLiteral("callback posted to sender1"), 30000)) << b->transcript().toStdString();
    b->stop();

    // Both notices are posted by now, but no sender has run since to read them, so the saved
    // transfer is still waiting.
    ASSERT_EQ(sentTransfer()->state, OutgoingTransfer::State::waiting);
    // The same home brings the saved transfer back. KESTROVE_SEND is not set this time, so this
    // instance is not told to send the package again.
    auto again = instance(senderHome.path(), QStringLiteral("sender1"));
    ASSERT_TRUE(again->start());
    ASSERT_TRUE(again->waitForLine(QStringLiteral("cloud delivered to (.+)$"), 60000))
        << again->transcript().toStdString();
    // Both outcomes must be logged before the stop; otherwise the checks below could pass simply
    // because a notice had not been handled yet.
    ASSERT_TRUE(again->waitForLine(QStringLiteral("delivery notice without a valid proof was ignored"), 30000));
    again->stop();
    EXPECT_EQ(again->transcript().count(QStringLiteral("cloud delivered to")), 1);
    EXPECT_FALSE(again->transcript().contains(QStringLiteral("cloud delivered to Mallory")));
    const auto t = sentTransfer();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->state, OutgoingTransfer::State::done);
    // Delivery through the cloud counts as everything sent.
    EXPECT_EQ(t->sentBytes, t->totalBytes());
    EXPECT_NE(t->receiverName, QStringLiteral("Mallory"));
}
