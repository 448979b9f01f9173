/*
 * Checks the texts that ShareTexts writes for mail and the clipboard, and the way Sharing packs
 * them into a mailto address. Long bodies are compared with golden files through expectGolden,
 * while subjects and one-line results are compared in place. The fixture sets a temporary home and
 * a fixed web address, so links in the texts do not depend on the user's settings. The Sharing
 * tests need no fixture.
 */
#include "app/share_texts.h"
#include "app/sharing.h"
#include "model/incoming_transfer.h"
#include "model/outgoing_transfer.h"
#include "model/sync_share.h"
#include "platform/user_defaults.h"
#include "support/test_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <gtest/gtest.h>

namespace {

// Golden files lie beside this source; KESTROVE_UPDATE_GOLDEN=1 rewrites them.
QString goldenPath(const QString& name)
{
    // The folder is a string literal supplied by the build and joined to the next literal at
    // compile time, so the tests find the files from any working directory.
    return QStringLiteral(KESTROVE_TESTS_DIR "/app/golden/") + name;
}

// In update mode the text is written and then still read back and compared. A failed ASSERT leaves
// only this helper, so the calling test goes on with its next case.
void expectGolden(const QString& name, const QString& text)
{
    const QString path = goldenPath(name);
    if (qEnvironmentVariableIsSet("KESTROVE_UPDATE_GOLDEN")) {
        // The file object lives only inside this block, so it is flushed and closed before the
        // same path is opened for reading below. WriteOnly also truncates, leaving no tail of a
        // longer old text.
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(text.toUtf8());
    }
    QFile in(path);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly)) << path.toStdString();
    // Comparing as std::string lets a failure print readable text and a line by line difference.
    EXPECT_EQ(text.toStdString(), QString::fromUtf8(in.readAll()).toStdString()) << name.toStdString();
}

// Names count from 1 while the entry numbers count from 0, and sizes grow by 1500 bytes: file 0 is
// "page 1.tif" with 1500 bytes, file 2 is "page 3.tif" with 4500.
OutgoingTransfer outgoing(int files, const QString& name, const QString& company, const QString& details)
{
    OutgoingTransfer t;
    t.linkID = QStringLiteral("ABCDEFGHJKMN");
    t.fromName = name;
    t.company = company;
    t.project = QStringLiteral("Spring catalogue");
    t.details = details;
    for (int i = 0; i < files; ++i)
        t.files.push_back(FileEntry { i, QStringLiteral("Catalogue/page %1.tif").arg(i + 1), 1500 * (i + 1) });
    return t;
}

class ShareTextsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::configure([this](platform::Config& c) { c.home = home.path(); });
        // The address ends in a slash, and the expected links further down show the link ID
        // following it directly, with no second slash.
        platform::UserDefaults::setValue(
            QStringLiteral("kestrove.webBase"), QStringLiteral("https://web.example/get/"));
    }
    QTemporaryDir home;
};

} // namespace

TEST_F(ShareTextsTest, InvitationsForOutgoingTransfers)
{
    struct Case {
        const char* golden;
        OutgoingTransfer t;
    };
    // The cases vary the number of files and which of name, company and details are empty. One
    // name has leading and doubled spaces, so any tidying of names shows up in its golden file.
    const Case cases[] = {
        { "email-twenty-files.txt",
            outgoing(20, QStringLiteral("Ann Lee"), QStringLiteral("Quorvi"), QStringLiteral("Proofs for Monday.")) },
        { "email-fifteen-files.txt", outgoing(15, QStringLiteral("Ann Lee"), QString(), QString()) },
        { "email-one-file-leading-spaces.txt", outgoing(1, QStringLiteral("   Bo  Stone"), QString(), QString()) },
        { "email-no-name.txt", outgoing(2, QString(), QString(), QString()) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        expectGolden(QString::fromLatin1(c.golden), ShareTexts::emailBody(c.t));
    }
    EXPECT_EQ(ShareTexts::emailSubject(cases[0].t), QStringLiteral("Ann Lee sent you Spring catalogue"));
}

TEST_F(ShareTextsTest, InvitationsForSharedFolders)
{
    SyncShare share;
    share.name = QStringLiteral("Layouts");
    share.hostName = QStringLiteral("Ann Lee");
    share.company = QStringLiteral("Quorvi");
    share.readWrite = true;
    share.linkID = QStringLiteral("PQRSTUVWXYZ2");
    expectGolden(QStringLiteral("sync-read-write.txt"), ShareTexts::syncBody(share));

    share.readWrite = false;
    // Assigning an empty string keeps the field set, unlike reset, so this covers a value that
    // exists but has no text.
    share.company = QString(); // present but empty adds nothing
    expectGolden(QStringLiteral("sync-read-only.txt"), ShareTexts::syncBody(share));

    // Without a link ID there is nothing to invite anyone to, so the body is empty. The subject
    // does not depend on it and stays complete.
    share.linkID.reset();
    EXPECT_EQ(ShareTexts::syncBody(share), QString());
    EXPECT_EQ(ShareTexts::syncSubject(share), QStringLiteral("Ann Lee shared the folder Layouts with you"));
}

TEST_F(ShareTextsTest, ForwardingAReceivedPackage)
{
    IncomingTransfer t;
    t.project = QStringLiteral("Spring catalogue");
    t.fromName = QStringLiteral("Ann Lee");
    t.company = QStringLiteral("Quorvi");
    t.fileCount = 3;
    t.totalBytes = 2'500'000;
    t.linkID = QStringLiteral("ABCDEFGHJKMN");
    t.code = QStringLiteral("ks1:eyJpIjoiMSJ9");
    expectGolden(QStringLiteral("forward-with-link.txt"), ShareTexts::forwardBody(t));
    // The twelve characters of the link ID are split into groups of four by hyphens: ABCDEFGHJKMN
    // becomes ABCD-EFGH-JKMN.
    EXPECT_EQ(ShareTexts::forwardPlain(t), QStringLiteral("https://web.example/get/ABCD-EFGH-JKMN"));
    EXPECT_EQ(ShareTexts::forwardSubject(t), QStringLiteral("Fwd: Spring catalogue from Ann Lee"));

    // The same package now loses its link, size and company, so the text has to rest on the code
    // alone. The plain form falls back to the code unchanged.
    t.linkID.reset();
    t.totalBytes = 0;
    t.fileCount = 1;
    t.company.reset();
    expectGolden(QStringLiteral("forward-code-only.txt"), ShareTexts::forwardBody(t));
    EXPECT_EQ(ShareTexts::forwardPlain(t), t.code);
}

TEST_F(ShareTextsTest, AskingForFiles)
{
    expectGolden(QStringLiteral("request-signed-in.txt"),
        ShareTexts::requestFilesBody(QStringLiteral("ann@example.com"), QStringLiteral("Ann Lee")));
    expectGolden(
        QStringLiteral("request-signed-out.txt"), ShareTexts::requestFilesBody(QString(), QStringLiteral("Bo")));
    EXPECT_EQ(ShareTexts::requestFilesSubject(), QStringLiteral("Please send me the files with Kestrove"));
}

TEST(Sharing, MailAddressKeepsEveryPartInItsPlace)
{
    // An address or subject carrying mail syntax must not add recipients,
    // headers or body text.
    const QUrl url = Sharing::mailtoUrl(
        { QStringLiteral("ann@example.com"), QString(), QStringLiteral("x@y.com?bcc=evil@z.com&cc=q@r.com") },
        QStringLiteral("A & B = ?"), QStringLiteral("line 1\nline 2 & more"));
    ASSERT_TRUE(url.isValid());
    EXPECT_EQ(url.scheme(), QStringLiteral("mailto"));
    // Decoding happens after the URL has been split. The question mark inside the second address
    // must therefore be percent-encoded, or the path would end there and bcc would become a query
    // item.
    EXPECT_EQ(url.path(QUrl::FullyDecoded), QStringLiteral("ann@example.com,x@y.com?bcc=evil@z.com&cc=q@r.com"));
    const QUrlQuery query(url);
    // Exactly subject and body remain as query items, which shows that neither the ampersands in
    // the texts nor those in the address opened another one.
    EXPECT_EQ(query.queryItems(QUrl::FullyDecoded).size(), 2);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded), QStringLiteral("A & B = ?"));
    EXPECT_EQ(
        query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded), QStringLiteral("line 1\nline 2 & more"));

    // With no recipients and empty texts, not even a question mark or empty fields are added.
    EXPECT_EQ(Sharing::mailtoUrl({}, QString(), QString()).toString(), QStringLiteral("mailto:"));
}

// Both calls report the refusal through their return value, so callers can tell that nothing was
// passed on.
TEST(Sharing, WithoutAGraphicalSessionNothingIsHandedOn)
{
    EXPECT_FALSE(Sharing::compose(Sharing::Service::email, {}, QStringLiteral("s"), QStringLiteral("b")));
    EXPECT_FALSE(Sharing::copyText(QStringLiteral("x")));
}
