/*
 * Checks the receive sheet, where a user types or pastes a web link, a twelve-character id or a
 * long code. Plain tests first cover the text rules: when an id is rewritten to its grouped form
 * and when text is enough for "Open". The fixture then works through one flag in the AppModel:
 * setting it makes the SheetPresenter put up the sheet, and clearing it takes the sheet away.
 * Errors, the chosen pane and the transfers are read back from the model. The last test also
 * starts a second Kestrove process as sender, whose code has to be on disk before the sheet can
 * use it.
 */
#include "app/app_model.h"
#include "e2e/kestrove_process.h"
#include "receive/receiver.h"
#include "support/test_config.h"
#include "ui/receive_sheet.h"
#include "ui/sheet_presenter.h"
#include "ui/widget_walk.h"

#include <QCoro/QCoroTask>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using e2e::KestroveProcess;

TEST(ReceiveSheetRules, TidyRewritesWhatHoldsAnIdToItsGroupedForm)
{
    struct Case {
        const char* name;
        QString text;
        // No value means "leave the text as it is". That is why the already grouped id expects
        // nullopt and not its own text back.
        std::optional<QString> tidied;
    };
    const Case cases[] = {
        { "web link", "https://kestrove.app/get/ABCD-EFGH-JKMN", QStringLiteral("ABCD-EFGH-JKMN") },
        { "twelve typed characters", "ABCDEFGHJKMN", QStringLiteral("ABCD-EFGH-JKMN") },
        { "lower case with spaces", "abcd efgh jkmn", QStringLiteral("ABCD-EFGH-JKMN") },
        { "already grouped", "ABCD-EFGH-JKMN", std::nullopt },
        { "eleven characters still typing", "ABCDEFGHJKM", std::nullopt },
        { "no id at all", "hello there", std::nullopt },
        { "empty", "", std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReceiveSheetRules::tidy(c.text), c.tidied);
        // Settles after one step.
        if (c.tidied) {
            // The result is fed in again: "ABCDEFGHJKMN" gives "ABCD-EFGH-JKMN", which must then
            // give nullopt. A field that rewrites itself on each change would otherwise go on
            // rewriting.
            EXPECT_EQ(ReceiveSheetRules::tidy(*c.tidied), std::nullopt);
        }
    }
}

TEST(ReceiveSheetRules, ALongCodeStaysUntouchedEvenWithAnIdLikeRunInside)
{
    LinkPayload p;
    p.t = QUuid::createUuid();
    p.s = QStringLiteral("MDEyMzQ1Njc4OWFiY2RlZg==");
    p.h = QStringList { QStringLiteral("127.0.0.1") };
    p.p = 8460;
    // The name holds the letters that would tidy to ABCD-EFGH-JKMN if they stood alone.
    p.n = QStringLiteral("ABCD EFGH JKMN");
    const QString code = p.code();
    // Proves that the payload is a valid code first, so the nullopt below is about a code that can
    // be opened and not about broken input.
    ASSERT_TRUE(LinkPayload::fromCode(code));
    EXPECT_EQ(ReceiveSheetRules::tidy(code), std::nullopt);
}

TEST(ReceiveSheetRules, OpenNeedsMoreThanSpacesAndTabs)
{
    struct Case {
        QString text;
        bool open;
    };
    // Spaces and tabs count as blank but a newline does not, so "\n" may be opened.
    const Case cases[] = { { "", false }, { "   ", false }, { " \t ", false }, { "\n", true }, { " A ", true } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(ReceiveSheetRules::canOpen(c.text), c.open);
    }
}

namespace {

class ReceiveSheetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The configuration comes before the model, so that the model is created with the
        // temporary home and port 0 already in force.
        testsupport::configure([this](platform::Config& c) {
            c.home = home.path();
            c.port = QStringLiteral("0");
        });
        model = std::make_unique<AppModel>();
        window.resize(800, 600);
        window.show();
        presenter = std::make_unique<SheetPresenter>(*model, &window,
            SheetPresenter::Flag { [](const AppModel& m) { return m.showReceiveSheet(); },
                [](AppModel& m, bool on) { m.setShowReceiveSheet(on); } },
            [](AppModel& m, QWidget* w) { return new ReceiveSheet(m, w); });
    }
    void TearDown() override
    {
        // The presenter was given a reference to the model, so it has to go first.
        presenter.reset();
        model.reset();
    }

    // Sets the flag and reads the sheet straight after, without running the event loop, so the
    // presenter has to react within the setter. The cast gives null when there is no sheet or one
    // of another type, so callers assert the result before using it.
    ReceiveSheet* present()
    {
        model->setShowReceiveSheet(true);
        return qobject_cast<ReceiveSheet*>(presenter->sheet());
    }

    QTemporaryDir home;
    std::unique_ptr<AppModel> model;
    QWidget window;
    std::unique_ptr<SheetPresenter> presenter;
};

} // namespace

TEST_F(ReceiveSheetTest, FieldsTidyAndOpenEnablesAsTheUserTypes)
{
    ReceiveSheet* sheet = present();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(sheet->isModal());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->parentWidget(), &window);
    EXPECT_EQ(sheet->width(), 480);
    EXPECT_FALSE(sheet->openButton()->isEnabled());

    QTest::keyClicks(sheet->codeField(), QStringLiteral(" \t"));
    EXPECT_FALSE(sheet->openButton()->isEnabled());
    sheet->codeField()->clear();
    // Eleven characters are not yet an id, so they stay as typed, yet "Open" is enabled because
    // any text beyond blanks will do. The twelfth completes the id and the field rewrites itself.
    QTest::keyClicks(sheet->codeField(), QStringLiteral("abcdefghjkm"));
    EXPECT_EQ(sheet->codeField()->text(), QStringLiteral("abcdefghjkm"));
    EXPECT_TRUE(sheet->openButton()->isEnabled());
    QTest::keyClicks(sheet->codeField(), QStringLiteral("n"));
    EXPECT_EQ(sheet->codeField()->text(), QStringLiteral("ABCD-EFGH-JKMN"));

    sheet->codeField()->setText(QStringLiteral("https://kestrove.app/get/WXYZ-2345-6789")); // a paste
    EXPECT_EQ(sheet->codeField()->text(), QStringLiteral("WXYZ-2345-6789"));
}

TEST_F(ReceiveSheetTest, EveryControlIsNamedAndTabFollowsTheLayout)
{
    ReceiveSheet* sheet = present();
    ASSERT_TRUE(sheet);
    sheet->codeField()->setText(QStringLiteral("x")); // "Open" takes focus only when enabled
    EXPECT_EQ(testsupport::unnamed(sheet), QStringList());
    EXPECT_EQ(testsupport::names(testsupport::tabOrder(sheet)),
        QStringList({ "Link or code", "Cancel", "Open", "Their email", "Email a Request…" }));
}

TEST_F(ReceiveSheetTest, WrongCodeKeepsTheSheetWithTheEnginesTextRightCodeOpensTheTransfer)
{
    // A real sender in a process of its own, with a package and a code for it.
    QTemporaryDir senderHome, root;
    e2e::writeFile(root.path() + "/Package/a.txt", 5000, 3);
    const QString codeFile = root.path() + QStringLiteral("/code.txt");
    KestroveProcess sender(senderHome.path());
    sender.set(QStringLiteral("KESTROVE_DEBUG"), QStringLiteral("1"));
    // The markup in the name is deliberate: the last line of this test expects the tags to arrive
    // as plain characters.
    sender.set(QStringLiteral("KESTROVE_TEST_NAME"), QStringLiteral("Ann <b>Sender</b>"));
    sender.set(QStringLiteral("KESTROVE_SEND"), root.path() + QStringLiteral("/Package"));
    sender.set(QStringLiteral("KESTROVE_SEND_CODE"), codeFile);
    ASSERT_TRUE(sender.start());
    // The code file is read only after the sender has reported it written; before that it could be
    // absent or incomplete.
    ASSERT_TRUE(sender.waitForLine(QStringLiteral("send test: code written"), 60000))
        << sender.transcript().toStdString();
    QFile file(codeFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString code = QString::fromUtf8(file.readAll()).trimmed();
    ASSERT_FALSE(code.isEmpty());

    // Watches from before the first click, so a request made during the failed attempt is counted.
    QSignalSpy raised(model.get(), &AppModel::mainWindowRequested);
    ReceiveSheet* sheet = present();
    ASSERT_TRUE(sheet);
    QTest::keyClicks(sheet->codeField(), QStringLiteral("not a code"));
    QTest::mouseClick(sheet->openButton(), Qt::LeftButton);
    ASSERT_TRUE(testsupport::waitFor([&] { return model->openError().has_value(); }, 30000));
    // Asks the receiver directly with the same text and compares the two errors, so the test does
    // not depend on the wording.
    const auto expected = QCoro::waitFor(model->receiver()->open(QStringLiteral("not a code")));
    ASSERT_TRUE(expected);
    EXPECT_EQ(model->openError(), expected);
    // Compares pointers: the same sheet must still be up, not a new one in its place.
    EXPECT_EQ(presenter->sheet(), sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(sheet->errorLabel()->isVisibleTo(sheet));
    EXPECT_EQ(sheet->errorLabel()->text(), *expected);
    EXPECT_EQ(sheet->codeField()->text(), QStringLiteral("not a code")); // neither cleared nor closed
    EXPECT_TRUE(model->receiver()->transfers().empty());
    EXPECT_GE(raised.count(), 1);

    // Cancel clears the error and closes; presented again it shows none.
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(model->openError(), std::nullopt);
    EXPECT_FALSE(model->showReceiveSheet());
    EXPECT_EQ(presenter->sheet(), nullptr);
    // Set while no sheet is up, so the check below shows that presenting clears what an earlier
    // attempt left behind.
    model->setOpenError(QStringLiteral("an old error"));
    sheet = present();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(model->openError(), std::nullopt);
    EXPECT_FALSE(sheet->errorLabel()->isVisibleTo(sheet));
    EXPECT_TRUE(sheet->codeField()->text().isEmpty());

    // The right code, pasted and submitted with Return in the field.
    sheet->codeField()->setText(code);
    EXPECT_EQ(sheet->codeField()->text(), code);
    QTest::keyClick(sheet->codeField(), Qt::Key_Return);
    // The flag falls first and the sheet may follow later, so each has its own wait.
    ASSERT_TRUE(testsupport::waitFor([&] { return !model->showReceiveSheet(); }, 30000));
    EXPECT_EQ(model->openError(), std::nullopt);
    ASSERT_TRUE(testsupport::waitFor([&] { return presenter->sheet() == nullptr; }, 10000));
    ASSERT_EQ(model->receiver()->transfers().size(), 1u);
    const QUuid id = model->receiver()->transfers().front().id;
    EXPECT_EQ(model->pane(), std::optional(AppModel::Pane::incoming(id)));
    // It reaches the sender: the package's list arrives and waits for acceptance.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            // Fetched anew at each poll because the state changes while waiting, and checked for
            // emptiness before front() is used.
            const auto& ts = model->receiver()->transfers();
            return !ts.empty() && ts.front().state == IncomingTransfer::State::needsAccept;
        },
        60000))
        << sender.transcript().toStdString();
    EXPECT_EQ(model->receiver()->transfers().front().fromName, QStringLiteral("Ann <b>Sender</b>"));
}
