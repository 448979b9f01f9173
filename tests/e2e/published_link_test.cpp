/*
 * Runs a sender inside the test process and a receiver as a separate process that is given just
 * the link's short code. The test signs up and confirms a user, points its own environment at a
 * local kestrove-linkd and a temporary home, then signs in through AppModel, adds a two-file
 * transfer and publishes it. The receiver reads the code from a file and looks the link up. Its
 * log names the folder it saved to, and that folder is compared with the source package.
 */
#include "app/app_model.h"
#include "e2e/kestrove_process.h"
#include "model/outgoing_transfer.h"
#include "net/connection_router.h"
#include "net/wire_crypto.h"
#include "send/sender.h"
#include "service/account.h"
#include "service/links.h"
#include "support/linkd_process.h"

#include <QCoro/QCoroTask>
#include <gtest/gtest.h>

using e2e::KestroveProcess;

// A signed-in sender (this test, with the libraries) publishes a link in
// kestrove-linkd; another instance opens it by its short code alone, looks it
// up there and receives the package.
TEST(PublishedLink, ShortCodeIsLookedUpAndTheFilesArrive)
{
    testsupport::LinkdProcess linkd;
    ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
    const auto user = linkd.signUp(QStringLiteral("ann@example.com"));
    ASSERT_TRUE(user);
    ASSERT_TRUE(linkd.confirmEmail(*user));

    QTemporaryDir root, senderHome, receiverHome, out;
    e2e::writeFile(root.path() + "/Proofs/cover.pdf", 2 * 1024 * 1024 + 5, 21);
    e2e::writeFile(root.path() + "/Proofs/notes.txt", 300, 22);

    linkd.useForThisProcess();
    qputenv("KESTROVE_HOME", senderHome.path().toUtf8());
    // The sender listens on a port the system picks, and publishes that one.
    qputenv("KESTROVE_PORT", "0");
    {
        // Built after the environment is set and kept alive until the receiver is done, because
        // this model is the sending side.
        AppModel model;
        QCoro::waitFor(model.account()->signIn(
            QStringLiteral("ann@example.com"), QStringLiteral("password1"), QStringLiteral("Ann")));
        // The email was confirmed before signing in, so the account is expected to be verified
        // straight away.
        ASSERT_EQ(model.account()->stage(), Account::Stage::verified)
            << model.account()->error().value_or(QString()).toStdString();

        OutgoingTransfer t;
        t.id = QUuid::createUuid();
        t.linkID = Links::newID();
        t.secret = WireCrypto::newSecret();
        t.fromName = QStringLiteral("Ann");
        t.project = QStringLiteral("Proofs");
        for (const char* name : { "cover.pdf", "notes.txt" }) {
            const QString path = root.path() + "/Proofs/" + QString::fromLatin1(name);
            // The id is the list's size before the push, so cover.pdf gets 0 and notes.txt 1. The
            // paths are added in the same order, which keeps both lists matched by position.
            t.files.push_back(
                FileEntry { qint64(t.files.size()), QStringLiteral("Proofs/") + name, QFileInfo(path).size() });
            t.paths << path;
        }
        t.created = platform::Clock::now();
        model.sender()->add(t);
        model.save();
        ASSERT_EQ(QCoro::waitFor(model.publish(t)), std::nullopt);

        const QString codeFile = root.path() + QStringLiteral("/code.txt");
        QFile code(codeFile);
        ASSERT_TRUE(code.open(QIODevice::WriteOnly));
        code.write(Links::pretty(t.linkID).toUtf8()); // the short code, as a person would pass it on
        code.close();

        KestroveProcess receiver(receiverHome.path());
        linkd.addTo(receiver.environment());
        receiver.set(QStringLiteral("KESTROVE_DEBUG"), QStringLiteral("1"));
        receiver.set(QStringLiteral("KESTROVE_OPEN"), codeFile);
        receiver.set(QStringLiteral("KESTROVE_ACCEPT_INTO"), out.path());
        ASSERT_TRUE(receiver.start());
        const auto done = receiver.waitForLine(QStringLiteral("^\\[kestrove\\] RECEIVED done: (.+)$"));
        ASSERT_TRUE(done) << receiver.transcript().toStdString();
        EXPECT_TRUE(receiver.err().contains(QStringLiteral("[kestrove] open: ok")));

        EXPECT_EQ(e2e::received(done->captured(1)), e2e::package(root.path(), QStringLiteral("Proofs")));
    }
    // The environment belongs to the whole process, so these are cleared for tests that run after
    // this one.
    for (const char* name : { "KESTROVE_HOME", "KESTROVE_PORT", "KESTROVE_DATABASE_URL", "KESTROVE_IDENTITY_URL",
             "KESTROVE_TOKEN_URL", "KESTROVE_API_KEY" })
        qunsetenv(name);
}
