/*
 * Checks the plain-text receipt built from an IncomingTransfer in two ways. One test compares the
 * whole text of a fully filled transfer with a stored golden file; the other changes a fresh copy
 * of that transfer per case and looks for a fragment that must appear or must be gone. Both go
 * through receipt(), which fixes the recipient, machine, locale and time zone, so the transfer is
 * the only thing that varies.
 */
#include "receive/transfer_receipt.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace {

IncomingTransfer sample()
{
    IncomingTransfer t;
    t.id = QUuid("{6f1c2f0e-1b7a-4c55-9a0e-0a4b1c2d3e4f}");
    t.fromName = "Field Office";
    t.company = "Acme Surveys";
    t.fromEmail = "field@example.com";
    t.project = "Spring catalogue";
    // Mixes a CRLF and a U+2028 separator, so the golden comparison covers both kinds of line
    // break.
    t.details = "Here are the files.\r\nSecond line\u2028third";
    t.files = { { 0, "cover.pdf", 1'234'567 }, { 1, "pages/page 1.tif", 48'000 }, { 2, "pages/empty.txt", 0 },
        { 3, "raw/big.bin", 5'000'000'000 } };
    t.totalBytes = 1'234'567 + 48'000 + 5'000'000'000;
    t.fileCount = 4;
    // Names raw/big.bin by its index; its 5,000,000,000 bytes stay in totalBytes even though it is
    // skipped.
    t.skipped = std::set<qint64> { 3 };
    t.state = IncomingTransfer::State::done;
    t.started = platform::Date::fromSecondsSince1970(1740837900); // 2025-03-01 14:05 UTC
    t.completed = platform::Date::fromSecondsSince1970(1740838021);
    return t;
}

QString receipt(const IncomingTransfer& t)
{
    return TransferReceipt::text(
        t, "Dana", "studio-pc", QLocale(QLocale::English, QLocale::UnitedStates), QTimeZone(QByteArrayLiteral("UTC")));
}

} // namespace

TEST(TransferReceipt, MatchesTheGoldenFile)
{
    QFile golden(QStringLiteral(KESTROVE_TESTS_DIR "/receive/golden/transfer_info.txt"));
    // Opened without QIODevice::Text, so line endings in the golden file are compared as stored.
    ASSERT_TRUE(golden.open(QIODevice::ReadOnly));
    EXPECT_EQ(receipt(sample()).toStdString(), QString::fromUtf8(golden.readAll()).toStdString());
}

TEST(TransferReceipt, LinesThatComeAndGo)
{
    struct Case {
        const char* name;
        std::function<void(IncomingTransfer&)> change;
        // An empty present or absent turns that check off for the case.
        QString present;
        QString absent;
    };
    const Case cases[] = {
        { "no company",
            [](IncomingTransfer& t) {
                t.company = "";
                t.fromEmail.reset();
            },
            "From:       Field Office\n", "Field Office," },
        { "empty project keeps its line", [](IncomingTransfer& t) { t.project.clear(); }, "\nProject:    \n", "" },
        { "nothing skipped", [](IncomingTransfer& t) { t.skipped.reset(); }, "Total:      4 files", "Not downloaded" },
        { "one file",
            [](IncomingTransfer& t) {
                // fileCount stays 4 here, so the expected "1 file" must come from the length of
                // files.
                t.files.resize(1);
                t.totalBytes = 1'234'567;
                t.skipped.reset();
            },
            "Total:      1 file, 1.2 MB (1234567 bytes)\n", "" },
        { "no files",
            [](IncomingTransfer& t) {
                t.files.clear();
                t.skipped.reset();
            },
            "Total:      0 files", "" },
        { "no message", [](IncomingTransfer& t) { t.details = ""; }, "Received by: Dana on studio-pc\n", "Message:" },
        { "no dates",
            [](IncomingTransfer& t) {
                t.started.reset();
                t.completed.reset();
            },
            "", "Started:" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IncomingTransfer t = sample();
        c.change(t);
        const QString text = receipt(t);
        if (!c.present.isEmpty()) {
            EXPECT_TRUE(text.contains(c.present)) << text.toStdString();
        }
        if (!c.absent.isEmpty()) {
            EXPECT_FALSE(text.contains(c.absent)) << text.toStdString();
        }
        EXPECT_TRUE(text.endsWith(u'\n'));
    }
}
