#include "e2e/kestrove_process.h"
#include "model/contact_book.h"
#include "net/wire_crypto.h"
#include "service/account.h"
#include "service/inbox.h"
#include "service/links.h"
#include "support/linkd_process.h"
#include "support/test_config.h"
#include "ui/contact_picker.h"
#include "ui/push_sheet.h"
#include "ui/widget_rig.h"

#include <QCoro/QCoroSignal>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

using namespace widgets;
using testsupport::waitFor;

namespace {

// Holds a push back until the test lets it answer.
class Gate : public QObject {
    Q_OBJECT
public:
    QList<QStringList> calls;
    // The answer goes beside the signal rather than through it: gcc takes an
    // empty optional<QString> copied into a signal's arguments for unset.
    std::optional<QString> text;
    void answer(std::optional<QString> given)
    {
        text = std::move(given);
        emit opened();
    }
signals:
    void opened();
};

PushSheet::Push gated(QPointer<Gate> gate)
{
    return [gate](QStringList addresses) -> QCoro::Task<std::optional<QString>> {
        gate->calls << addresses;
        co_await qCoro(gate.data(), &Gate::opened);
        co_return gate ? gate->text : std::nullopt;
    };
}

class PushSheetTest : public ModelRig { };

TEST_F(PushSheetTest, ChoosingPushingFailedDone)
{
    model->contacts().note(QStringLiteral("Bo@Example.com"), QStringLiteral("Bo"), std::nullopt, true, false);
    Gate gate;
    PushSheet sheet(*model, QStringLiteral("Brand Film"), { "ann@example.com", "cy@example.com" }, gated(&gate));
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    EXPECT_EQ(sheet.size(), QSize(420, 500));
    EXPECT_EQ(sheet.findChild<QLabel*>(QStringLiteral("title"))->text(), QStringLiteral("Push “Brand Film”"));
    EXPECT_EQ(sheet.picker()->findChild<QLabel*>(QStringLiteral("note"))->text(),
        QStringLiteral("Already sent to: ann@example.com, cy@example.com"));

    // Choosing: nothing yet.
    EXPECT_EQ(sheet.rules().state(), PushRules::State::choosing);
    EXPECT_EQ(sheet.pushButton()->text(), QStringLiteral("Push"));
    EXPECT_FALSE(sheet.pushButton()->isEnabled());
    QTest::keyClicks(sheet.typedField(), QStringLiteral("@x.io bo@nodot"));
    EXPECT_FALSE(sheet.pushButton()->isEnabled());
    sheet.typedField()->clear();

    // Bo ticked, the same address typed in other case, and one more.
    ASSERT_EQ(sheet.picker()->rows().size(), 1);
    QTest::mouseClick(sheet.picker()->rows().at(0), Qt::LeftButton);
    QTest::keyClicks(sheet.typedField(), QStringLiteral("bo@example.com dee@example.com"));
    EXPECT_EQ(sheet.pushButton()->text(), QStringLiteral("Push to 2 people"));
    EXPECT_TRUE(sheet.pushButton()->isEnabled());

    // Pushing: the spinner, Push disabled, Cancel still enabled.
    QTest::keyClick(sheet.typedField(), Qt::Key_Return);
    ASSERT_EQ(gate.calls.size(), 1);
    EXPECT_EQ(gate.calls[0], (QStringList { "Bo@Example.com", "dee@example.com" }));
    EXPECT_EQ(sheet.rules().state(), PushRules::State::pushing);
    EXPECT_TRUE(sheet.spinner()->isVisible());
    EXPECT_FALSE(sheet.pushButton()->isEnabled());
    EXPECT_TRUE(sheet.cancelButton()->isEnabled());

    // Failed: the sentence in red, the choice kept.
    const QString sentence
        = QStringLiteral("Couldn’t push to dee@example.com. Check this computer is online and try again.");
    gate.answer(sentence);
    ASSERT_TRUE(waitFor([&] { return sheet.rules().state() == PushRules::State::failed; }));
    EXPECT_TRUE(sheet.problemLabel()->isVisible());
    EXPECT_EQ(sheet.problemLabel()->text(), sentence);
    EXPECT_FALSE(sheet.spinner()->isVisible());
    EXPECT_TRUE(sheet.pushButton()->isEnabled());
    EXPECT_EQ(sheet.typedField()->text(), QStringLiteral("bo@example.com dee@example.com"));

    // Again: the sentence goes before the new attempt; success shows the result.
    QTest::mouseClick(sheet.pushButton(), Qt::LeftButton);
    EXPECT_FALSE(sheet.problemLabel()->isVisible());
    ASSERT_EQ(gate.calls.size(), 2);
    gate.answer(std::nullopt);
    ASSERT_TRUE(waitFor([&] { return sheet.rules().state() == PushRules::State::done; }));
    EXPECT_TRUE(sheet.doneLabel()->isVisible());
    EXPECT_EQ(sheet.doneLabel()->text(), QStringLiteral("Pushed to 2 people"));
    EXPECT_FALSE(sheet.pushButton()->isVisible());
    QTest::mouseClick(sheet.doneButton(), Qt::LeftButton);
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
}

TEST_F(PushSheetTest, OneAddressAndTheEmptyNote)
{
    Gate gate;
    PushSheet sheet(*model, QStringLiteral("Proofs"), {}, gated(&gate));
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    EXPECT_EQ(sheet.picker()->findChild<QLabel*>(QStringLiteral("note"))->text(),
        QStringLiteral("People you’ve sent to or received from."));
    // A tab at the end of a typed address does not go out with it.
    sheet.typedField()->setText(QStringLiteral("cy@example.com\t"));
    EXPECT_EQ(sheet.pushButton()->text(), QStringLiteral("Push to 1 person"));
    sheet.startPush();
    ASSERT_EQ(gate.calls.size(), 1);
    EXPECT_EQ(gate.calls[0], QStringList { "cy@example.com" });
    gate.answer(std::nullopt);
    ASSERT_TRUE(waitFor([&] { return sheet.rules().done; }));
    EXPECT_EQ(sheet.doneLabel()->text(), QStringLiteral("Pushed to cy@example.com"));
}

TEST_F(PushSheetTest, AResultAfterTheSheetClosedIsDropped)
{
    Gate gate;
    // Closed and deleted, as the presenting views present it.
    QPointer<PushSheet> sheet = new PushSheet(*model, QStringLiteral("Proofs"), {}, gated(&gate));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->show();
    sheet->typedField()->setText(QStringLiteral("cy@example.com"));
    sheet->startPush();
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return sheet.isNull(); }));
    gate.answer(QStringLiteral("late"));
    QCoreApplication::processEvents();

    // Closed but still there: its state stays as the push left it.
    PushSheet kept(*model, QStringLiteral("Proofs"), {}, gated(&gate));
    kept.show();
    kept.typedField()->setText(QStringLiteral("cy@example.com"));
    kept.startPush();
    kept.reject();
    gate.answer(std::nullopt);
    QCoreApplication::processEvents();
    EXPECT_EQ(kept.rules().state(), PushRules::State::pushing);
    EXPECT_FALSE(kept.isVisible());
}

// A sender signed in here pushes a published package to two people through
// kestrove-linkd; a second Kestrove, signed in as one of them, finds it in its
// inbox, opens it and receives the files. The other finds it in theirs.
TEST_F(PushSheetTest, PushReachesTheOtherAccountsInbox)
{
    testsupport::LinkdProcess linkd;
    ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
    linkd.useForThisProcess();
    for (const char* who : { "ann@example.com", "cy@example.com" }) {
        const auto user = linkd.signUp(QString::fromLatin1(who));
        ASSERT_TRUE(user);
        ASSERT_TRUE(linkd.confirmEmail(*user));
    }
    const auto boUser = linkd.signUp(QStringLiteral("bo@example.com"));
    ASSERT_TRUE(boUser);
    const auto cy = linkd.signIn(QStringLiteral("cy@example.com"));
    ASSERT_TRUE(cy);

    // Bo's computer: a test home signed in as Bo, whose address is confirmed
    // only afterwards. A test home follows its inbox once the account becomes
    // verified while it runs, which is what Bo's Kestrove will see.
    delegate->setModel(nullptr);
    model.reset();
    QTemporaryDir boHome, root, out;
    testsupport::configure([&](platform::Config& c) { c.home = boHome.path(); });
    {
        Account bo;
        QCoro::waitFor(bo.signIn(QStringLiteral("bo@example.com"), QStringLiteral("password1"), QStringLiteral("Bo")));
        ASSERT_EQ(bo.stage(), Account::Stage::awaitingConfirmation) << bo.error().value_or(QString()).toStdString();
    }
    ASSERT_TRUE(linkd.confirmEmail(*boUser));

    // Ann's, in this process. Its listener takes the port the system picks,
    // and publishes that one.
    testsupport::configure([this](platform::Config& c) {
        c.home = home.path();
        c.port = QStringLiteral("0");
    });
    model = std::make_unique<AppModel>();
    delegate->setModel(model.get());
    QCoro::waitFor(model->account()->signIn(
        QStringLiteral("ann@example.com"), QStringLiteral("password1"), QStringLiteral("Ann")));
    ASSERT_EQ(model->account()->stage(), Account::Stage::verified);

    e2e::writeFile(root.path() + "/Proofs/cover.pdf", 300'000, 5);
    OutgoingTransfer t;
    t.id = QUuid::createUuid();
    t.linkID = Links::newID();
    t.secret = WireCrypto::newSecret();
    t.fromName = QStringLiteral("Ann");
    t.project = QStringLiteral("Proofs");
    t.files.push_back(FileEntry { 0, QStringLiteral("Proofs/cover.pdf"), 300'000 });
    t.paths << root.path() + "/Proofs/cover.pdf";
    t.created = platform::Clock::now();
    model->sender()->add(t);
    model->save();
    ASSERT_EQ(QCoro::waitFor(model->publish(t)), std::nullopt);

    PushSheet* sheet = PushSheet::forOutgoing(*model, t.id, nullptr);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    // Pasted with a tab and a line end at the edges.
    sheet->typedField()->setText(QStringLiteral("bo@example.com\t, cy@example.com\r"));
    EXPECT_EQ(sheet->pushButton()->text(), QStringLiteral("Push to 2 people"));
    QTest::mouseClick(sheet->pushButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return sheet->rules().state() != PushRules::State::pushing; }));
    ASSERT_EQ(sheet->rules().state(), PushRules::State::done)
        << sheet->rules().problem.value_or(QString()).toStdString();
    EXPECT_EQ(sheet->doneLabel()->text(), QStringLiteral("Pushed to 2 people"));
    // The recipients joined the transfer, as typed but trimmed.
    EXPECT_EQ(model->sender()->transfers()[0].recipients, (QStringList { "bo@example.com", "cy@example.com" }));
    sheet->accept();

    const auto cyInbox = QCoro::waitFor(Inbox::pending(cy->email, cy->idToken));
    ASSERT_TRUE(cyInbox);
    ASSERT_EQ(cyInbox->size(), 1u);
    EXPECT_EQ(cyInbox->at(0).item.link, t.linkID);
    EXPECT_EQ(cyInbox->at(0).item.project, QStringLiteral("Proofs"));

    e2e::KestroveProcess bo(boHome.path());
    linkd.addTo(bo.environment());
    bo.set(QStringLiteral("KESTROVE_DEBUG"), QStringLiteral("1"));
    bo.set(QStringLiteral("KESTROVE_ACCEPT_INTO"), out.path());
    ASSERT_TRUE(bo.start());
    const auto done = bo.waitForLine(QStringLiteral("^\\[kestrove\\] RECEIVED done: (.+)$"));
    ASSERT_TRUE(done) << bo.transcript().toStdString();
    EXPECT_EQ(e2e::received(done->captured(1)), e2e::package(root.path(), QStringLiteral("Proofs")));
    bo.stop();
}

} // namespace

#include "push_sheet_test.moc"
