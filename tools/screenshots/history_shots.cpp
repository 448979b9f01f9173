// Shots of the package history window, the e-mail field with its
// suggestions and contact popup, and the push sheet in its four states.
#include "app/app_model.h"
#include "model/contact_book.h"
#include "model/history.h"
#include "model/incoming_transfer.h"
#include "model/outgoing_transfer.h"
#include "platform/clock.h"
#include "receive/receiver.h"
#include "send/sender.h"
#include "shots.h"
#include "ui/contact_picker.h"
#include "ui/email_field.h"
#include "ui/history_view.h"
#include "ui/push_sheet.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFrame>
#include <QLineEdit>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace {

constexpr double kDay = 86'400;

// Builds an outgoing transfer in which only the arguments vary; link, secret, sender and files are
// the same each time. The id is fresh on every call, so two samples never count as the same
// transfer.
OutgoingTransfer sent(const QString& project, const QStringList& to, OutgoingTransfer::State state, double daysAgo)
{
    OutgoingTransfer t;
    t.id = QUuid::createUuid();
    t.linkID = QStringLiteral("ABCDEFGHJKMN");
    t.secret = QStringLiteral("MDLvPcS7Lhv6ZTFgE7GzHw==");
    t.fromName = QStringLiteral("Ann Example");
    t.project = project;
    t.recipients = to;
    t.files = { FileEntry { 0, QStringLiteral("cut-v3.mov"), 2'400'000'000 },
        FileEntry { 1, QStringLiteral("notes.txt"), 3'000 } };
    t.state = state;
    // The age is turned into seconds and counted back from now: 0.2 days is 17,280 seconds, or 4
    // hours 48 minutes ago. The pictures therefore show the same ages whenever they are taken.
    t.created = platform::Clock::now().adding(-daysAgo * kDay);
    return t;
}

// The incoming counterpart of sent(), with a fixed size and file count.
IncomingTransfer received(const QString& project, const QString& from, IncomingTransfer::State state, double daysAgo)
{
    IncomingTransfer t;
    t.id = QUuid::createUuid();
    t.code = QStringLiteral("ks1:x");
    t.linkID = QStringLiteral("PQRSTUVWXYZ2");
    t.fromName = from;
    t.project = project;
    t.state = state;
    t.accepted = true;
    t.totalBytes = 840'000'000;
    t.fileCount = 12;
    // A finished transfer has all of its 840 MB; any other state, failed included, stops at 310
    // MB, about 37 percent.
    t.receivedBytes = state == IncomingTransfer::State::done ? t.totalBytes : 310'000'000;
    t.added = platform::Clock::now().adding(-daysAgo * kDay);
    return t;
}

// Three of the five addresses begin with "bo", so the half-typed "bo" in the e-mail field shot has
// several contacts to match. The entries also differ in their flags and in which optional texts
// they carry, and cy.moss has neither text.
void seedContacts(AppModel& model)
{
    ContactBook& book = model.contacts();
    book.note(
        QStringLiteral("bo.lind@example.com"), QStringLiteral("Bo Lind"), QStringLiteral("Lind Films"), true, false);
    book.note(QStringLiteral("boris@studio.example"), QStringLiteral("Boris Kay"), std::nullopt, false, true);
    book.note(QStringLiteral("cy.moss@example.com"), std::nullopt, std::nullopt, true, false);
    book.note(
        QStringLiteral("bonnie@press.example"), QStringLiteral("Bonnie Ash"), QStringLiteral("Ash Press"), true, true);
    book.note(QStringLiteral("dee@lane.example"), QStringLiteral("Dee Lane"), std::nullopt, true, false);
}

// Constructing this object at namespace scope registers the lambda before main starts; it runs
// later, with a model of its own. The empty window has to be shot first, because the transfers set
// below stay in the model.
const Shots::Add history(QStringLiteral("history-window"), [](AppModel& model, Shots::Out& out) {
    {
        HistoryView empty(model);
        out.save(&empty, QStringLiteral("empty"));
    }
    using In = IncomingTransfer::State;
    using Out = OutgoingTransfer::State;
    // This folder lies in the system's temporary directory, outside the test home, so nothing else
    // removes it: the last line of the shot must. It has to exist as long as pictures are taken,
    // since the Contracts transfer points to it.
    const QString folder = QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation))
                               .filePath(QStringLiteral("kestrove-shot-Contracts"));
    QDir().mkpath(folder);
    OutgoingTransfer brand
        = sent(QStringLiteral("Brand Film"), { QStringLiteral("bo.lind@example.com") }, Out::done, 1);
    brand.receiverName = QStringLiteral("Bo Lind");
    // Created one day ago and completed half a day ago, so this transfer took twelve hours.
    brand.completed = platform::Clock::now().adding(-0.5 * kDay);
    OutgoingTransfer catalogue = sent(QStringLiteral("Spring Catalogue"),
        { QStringLiteral("cy.moss@example.com"), QStringLiteral("dee@lane.example") }, Out::sending, 0.2);
    OutgoingTransfer old = sent(QStringLiteral("Press Kit"), {}, Out::done, 30);
    IncomingTransfer contracts = received(QStringLiteral("Contracts"), QStringLiteral("Gus"), In::done, 3);
    contracts.folder = folder;
    IncomingTransfer proofs = received(QStringLiteral("Proofs"), QStringLiteral("Bo Lind"), In::receiving, 0.1);
    IncomingTransfer photos = received(QStringLiteral("Site Photos"), QStringLiteral("Dee"), In::failed, 6);
    photos.note = QStringLiteral("The sender removed this transfer.");
    // The two rounds must stay in this order. The first save sees all six transfers, the second
    // sees the lists without old and photos; with a single save the model would never go through
    // the step from listed to gone.
    model.sender()->setTransfers({ brand, catalogue, old });
    model.receiver()->setTransfers({ contracts, proofs, photos });
    model.save();
    // Two of them have left the lists since.
    model.sender()->setTransfers({ brand, catalogue });
    model.receiver()->setTransfers({ contracts, proofs });
    model.save();

    // Built only after both saves, so the window starts out from the finished data.
    HistoryView filled(model);
    out.save(&filled, QStringLiteral("filled"));
    // Typed in lower case, while the data has "Bo Lind" as the receiver of Brand Film and the
    // sender of Proofs: one transfer in each direction carries the name.
    filled.searchField()->setText(QStringLiteral("bo lind"));
    out.save(&filled, QStringLiteral("search"));
    filled.searchField()->setText(QStringLiteral("nobody at all"));
    out.save(&filled, QStringLiteral("nothing-matches"));
    QDir(folder).removeRecursively();
});

// One field is taken through three situations in turn, each set up from the text and popup state
// the previous one left behind.
const Shots::Add emailField(QStringLiteral("email-field"), [](AppModel& model, Shots::Out& out) {
    seedContacts(model);
    QWidget frame;
    frame.setFixedWidth(520);
    // The layout and the field get the frame as parent, so they are destroyed with it when the
    // lambda returns and need no delete.
    auto* column = new QVBoxLayout(&frame);
    column->setContentsMargins(20, 20, 20, 20);
    auto* field = new EmailField(
        model.contacts(), QStringLiteral("Their email (optional; separate several with commas)"), &frame);
    column->addWidget(field);
    out.save(&frame, QStringLiteral("empty"));
    // One complete address, then an unfinished one after the comma.
    field->setText(QStringLiteral("cy.moss@example.com, bo"));
    out.save(&frame, QStringLiteral("suggestions"));
    // The text now ends after the comma, so no unfinished address is left when the contact popup
    // is opened.
    field->setText(QStringLiteral("cy.moss@example.com, "));
    field->setShowBook(true);
    // Without a popup this picture is skipped, and it does not count as a failure because save is
    // never called.
    if (field->popup())
        out.save(field->popup(), QStringLiteral("contacts"));
    field->setShowBook(false);
});

// Makes a push function that ignores its recipients and returns `text`: nullopt for the sheet that
// ends as done, a message for the one that ends as failed. With `hang` it sleeps for an hour
// first. The captures live in the function object and not in the coroutine's frame, so that object
// must outlive a task that is still waiting.
std::function<QCoro::Task<std::optional<QString>>(QStringList)> answer(std::optional<QString> text, bool hang)
{
    return [text, hang](QStringList) -> QCoro::Task<std::optional<QString>> {
        if (hang)
            co_await QCoro::sleepFor(std::chrono::hours(1));
        co_return text;
    };
}

// Each outcome gets a sheet of its own, because the answer is fixed when the sheet is built.
const Shots::Add push(QStringLiteral("push-sheet"), [](AppModel& model, Shots::Out& out) {
    seedContacts(model);
    const QStringList already { QStringLiteral("bo.lind@example.com") };
    {
        PushSheet sheet(model, QStringLiteral("Brand Film"), already, answer(std::nullopt, false));
        out.save(&sheet, QStringLiteral("choosing"));
        // Index 1 exists because seedContacts has noted five different addresses.
        sheet.picker()->toggle(model.contacts().list()[1]);
        sheet.typedField()->setText(QStringLiteral("eve@example.com"));
        out.save(&sheet, QStringLiteral("chosen"));
        sheet.startPush();
        // This answer never suspends, so no timer has to run out; one pass over the pending events
        // delivers what the push has queued.
        QCoreApplication::processEvents();
        out.save(&sheet, QStringLiteral("done"));
    }
    {
        PushSheet sheet(model, QStringLiteral("Brand Film"), already, answer(std::nullopt, true));
        // Two addresses parted by a space instead of a comma.
        sheet.typedField()->setText(QStringLiteral("eve@example.com fay@example.com"));
        sheet.startPush();
        // save handles events for about 300 ms, far less than the hour the answer sleeps, so the
        // sheet is caught in the middle of its push.
        out.save(&sheet, QStringLiteral("pushing"));
        // Dismisses the sheet with its push still pending, so the run goes on without sitting out
        // the hour.
        sheet.reject();
    }
    {
        PushSheet sheet(model, QStringLiteral("Brand Film"), {},
            answer(QStringLiteral("Couldn’t push to eve@example.com. Check this computer is online and try again."),
                false));
        sheet.typedField()->setText(QStringLiteral("eve@example.com"));
        sheet.startPush();
        QCoreApplication::processEvents();
        out.save(&sheet, QStringLiteral("failed"));
    }
});

} // namespace
