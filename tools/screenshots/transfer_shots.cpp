// The new-transfer form and the views of one received and one sent transfer,
// in the states a person meets.
#include "app/app_model.h"
#include "links/drop_target.h"
#include "model/incoming_transfer.h"
#include "model/outgoing_transfer.h"
#include "platform/clock.h"
#include "platform/config.h"
#include "receive/receiver.h"
#include "send/sender.h"
#include "shots.h"
#include "ui/incoming_view.h"
#include "ui/new_transfer_form.h"
#include "ui/new_transfer_view.h"
#include "ui/outgoing_view.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

namespace {

// Pictures the new-transfer form and the views of single transfers, using sample data with one
// fixed time so that dates do not move between runs. The form shot keeps one view and changes its
// fields, the installed config and the model's drop target step by step, undoing each before the
// next. The other shots loop over a table of variants: take a base transfer, let the variant edit
// it, put it in the receiver or sender, then build a new view from its id. They empty the lists
// they filled when the loop is over.
const platform::Date when { 1'765'790'460 };

// The first number of each entry runs from 0 to 3, and the filesDone lists further down refer to
// these files by it.
std::vector<FileEntry> files()
{
    return { FileEntry { 0, QStringLiteral("Proofs/cover.tif"), 48'200'000 },
        FileEntry { 1, QStringLiteral("Proofs/spread-01.tif"), 61'700'000 },
        FileEntry { 2, QStringLiteral("Proofs/spread-02.tif"), 59'900'000 },
        FileEntry { 3, QStringLiteral("Notes.pdf"), 820'000 } };
}

// Adds in 64 bits, as sizes in this tool pass the 32-bit range; an empty list gives 0. The list
// from files() comes to 170'620'000.
qint64 sum(const std::vector<FileEntry>& list)
{
    qint64 total = 0;
    for (const FileEntry& f : list)
        total += f.size;
    return total;
}

// Runs the event loop until done() holds, in rounds of at most 20 ms, and gives up after 20
// seconds. It returns at once if done() already holds. A timeout is not reported, so the caller
// goes on and saves whatever state the view is in.
void settle(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

IncomingTransfer received(IncomingTransfer::State state)
{
    IncomingTransfer t;
    t.id = QUuid::createUuid();
    t.linkID = QStringLiteral("ABCDEFGHJKMN");
    t.code = QStringLiteral("ABCDEFGHJKMN");
    t.fromName = QStringLiteral("Bo Example");
    t.company = QStringLiteral("Northlight Studio");
    t.fromEmail = QStringLiteral("bo@northlight.example");
    t.project = QStringLiteral("Spring Catalogue Proofs");
    t.details = QStringLiteral("Here are the proofs for the spring catalogue. The cover is final; the spreads "
                               "still need your notes.");
    t.files = files();
    // Derived from the list, as is the count below, so the totals stay right when files() changes.
    t.totalBytes = sum(t.files);
    t.fileCount = qint64(t.files.size());
    t.state = state;
    t.accepted = state != IncomingTransfer::State::needsAccept;
    t.added = when;
    return t;
}

OutgoingTransfer sent(OutgoingTransfer::State state)
{
    OutgoingTransfer t;
    t.id = QUuid::createUuid();
    t.linkID = QStringLiteral("QRST2345WXYZ");
    t.secret = QStringLiteral("MDLvPcS7Lhv6ZTFgE7GzHw==");
    t.fromName = QStringLiteral("Ann Example");
    t.company = QStringLiteral("Example & Co");
    t.project = QStringLiteral("Brand Film");
    t.details = QStringLiteral("Final cut with the new titles.");
    t.recipients = { QStringLiteral("bo@northlight.example") };
    t.files = { FileEntry { 0, QStringLiteral("brand-film-v3.mov"), 2'400'000'000 },
        FileEntry { 1, QStringLiteral("subtitles.srt"), 24'000 } };
    // One path for each entry in files, in the same order.
    t.paths = { QStringLiteral("/tmp/brand-film-v3.mov"), QStringLiteral("/tmp/subtitles.srt") };
    t.state = state;
    t.created = when;
    return t;
}

const Shots::Add form(QStringLiteral("new-transfer"), [](AppModel& model, Shots::Out& out) {
    NewTransferView view(model);
    view.resize(760, 900);
    out.save(&view, QStringLiteral("empty"));

    // Holds the files added to the form and deletes them at the end of the shot, so it has to stay
    // in scope until the last picture.
    QTemporaryDir dir;
    // Makes the parent folders first, since QFile does not create them. The file is only resized
    // to its length, which gives the form real sizes to count without writing any content.
    const auto write = [&](const QString& name, qint64 size) {
        QDir().mkpath(QFileInfo(dir.filePath(name)).path());
        QFile f(dir.filePath(name));
        if (f.open(QIODevice::WriteOnly))
            f.resize(size);
    };
    write(QStringLiteral("Layouts/cover.indd"), 18'400'000);
    write(QStringLiteral("Layouts/spread-01.indd"), 22'100'000);
    write(QStringLiteral("Layouts/Links/photo-12.jpg"), 6'300'000);
    write(QStringLiteral("brief.pdf"), 410'000);
    NewTransferForm& f = view.form();
    f.setName(QStringLiteral("Ann Example"));
    f.setCompany(QStringLiteral("Example & Co"));
    f.setProject(QStringLiteral("Spring Layouts"));
    f.setRecipients(QStringLiteral("bo@northlight.example"));
    f.setDetails(QStringLiteral("The layouts with their links, and the brief."));
    // One loose file and one folder with a subfolder, so the form has to walk a tree. On disk that
    // is four files with 47'210'000 bytes in all.
    f.add({ QUrl::fromLocalFile(dir.filePath(QStringLiteral("brief.pdf"))),
        QUrl::fromLocalFile(dir.filePath(QStringLiteral("Layouts"))) });
    // Counting goes on after add() returns and needs the event loop. Without this wait the picture
    // could show a half-finished count.
    settle([&] { return !f.counting(); });
    out.save(&view, QStringLiteral("files"));

    // The second entry is not an address, which is what the not-ready picture is about. The valid
    // recipient is put back right after, for the pictures that follow.
    f.setRecipients(QStringLiteral("bo@northlight.example, cy at example"));
    out.save(&view, QStringLiteral("not-ready"));
    f.setRecipients(QStringLiteral("bo@northlight.example"));

    // Through the own cloud: the test folder stands for the chosen provider.
    QTemporaryDir cloud;
    // A full copy of the installed config. The config is shared by the whole process, so this one
    // must be installed again below or later shots would run with the test folder.
    const platform::Config before = *platform::Config::current();
    platform::Config withCloud = before;
    withCloud.cloudTestDir = cloud.path();
    platform::Config::install(withCloud);
    f.chooseMethod(CloudProvider::dropbox);
    out.save(&view, QStringLiteral("own-cloud"));
    // The method is reset while the test folder is still configured, and only then does the old
    // config return.
    f.chooseMethod(std::nullopt);
    platform::Config::install(before);

    // Someone's receiving link opened: the banner, its upload option and
    // "Send to"; then with the option off.
    DropTarget target;
    target.payload.t = QUuid::createUuid();
    target.payload.s = QStringLiteral("MDLvPcS7Lhv6ZTFgE7GzHw==");
    target.payload.n = QStringLiteral("Cy Example");
    target.payload.c = QStringLiteral("Northlight Studio");
    target.payload.j = QStringLiteral("Spring Shoot");
    target.payload.r = QStringLiteral("d");
    model.setDropTarget(target);
    out.save(&view, QStringLiteral("drop-target"));
    f.setHostedOn(false);
    out.save(&view, QStringLiteral("drop-target-direct"));
    f.setHostedOn(true);
    // The drop target lives in the model, which outlasts this view, so it is taken back here and
    // not left to the view's end.
    model.setDropTarget(std::nullopt);
    f.setRecipients({});
    f.clear();
    f.setProject({});
    f.setDetails({});
});

const Shots::Add incoming(QStringLiteral("incoming"), [](AppModel& model, Shots::Out& out) {
    using S = IncomingTransfer::State;
    // The name is also the suffix of the picture's file name. The edit function changes only what
    // differs from the base transfer, so an empty one pictures the base itself.
    struct Variant {
        QString name;
        std::function<void(IncomingTransfer&)> edit;
    };
    const std::vector<Variant> variants = {
        { QStringLiteral("waiting-to-accept"), [](IncomingTransfer&) {} },
        { QStringLiteral("receiving"),
            [](IncomingTransfer& t) {
                t.state = S::receiving;
                // Fits the finished file below: file 0 takes 48'200'000, which leaves 21'800'000
                // of the 61'700'000 in file 1. In all it is about 41 percent of 170'620'000.
                t.receivedBytes = 70'000'000;
                t.filesDone = { 0 };
                t.folder = QDir::homePath() + QStringLiteral("/Downloads/Kestrove/Spring Catalogue Proofs");
            } },
        { QStringLiteral("queued"),
            [](IncomingTransfer& t) {
                t.state = S::queued;
                t.queuePosition = 1;
                t.note = QStringLiteral("You’re next. The sender is finishing another transfer first.");
            } },
        { QStringLiteral("paused"),
            [](IncomingTransfer& t) {
                t.state = S::paused;
                t.receivedBytes = 90'000'000;
                t.note = QStringLiteral("Paused. Resume picks up where it left off.");
                t.folder = QDir::homePath() + QStringLiteral("/Downloads/Kestrove/Spring Catalogue Proofs");
            } },
        { QStringLiteral("done"),
            [](IncomingTransfer& t) {
                t.state = S::done;
                // Taken from the transfer's own total, so that a done transfer is exactly full;
                // all four files are listed as finished to match.
                t.receivedBytes = t.totalBytes;
                t.filesDone = { 0, 1, 2, 3 };
                t.completed = when;
                t.folder = QDir::homePath() + QStringLiteral("/Downloads/Kestrove/Spring Catalogue Proofs");
            } },
        { QStringLiteral("failed"),
            [](IncomingTransfer& t) {
                t.state = S::failed;
                t.note = QStringLiteral("The sender removed this transfer.");
                t.warn = true;
            } },
    };
    for (const Variant& v : variants) {
        IncomingTransfer t = received(S::needsAccept);
        v.edit(t);
        // Worked out again after the edit, because received() set it for needsAccept and the edit
        // may have changed the state. Without this line the receiving variant would still count as
        // not accepted.
        t.accepted = t.state != S::needsAccept;
        // The view is given only an id, so the transfer must be in the receiver's list before the
        // view is built.
        model.receiver()->setTransfers({ t });
        IncomingView view(model, t.id);
        view.resize(760, 820);
        out.save(&view, v.name);
    }
    model.receiver()->setTransfers({});
});

const Shots::Add outgoing(QStringLiteral("outgoing"), [](AppModel& model, Shots::Out& out) {
    using S = OutgoingTransfer::State;
    struct Variant {
        QString name;
        std::function<void(OutgoingTransfer&)> edit;
    };
    const std::vector<Variant> variants = {
        { QStringLiteral("waiting"), [](OutgoingTransfer&) {} },
        { QStringLiteral("sending"),
            [](OutgoingTransfer& t) {
                t.state = S::sending;
                // About 46 percent of the 2'400'024'000 bytes in the two files of sent().
                t.sentBytes = 1'100'000'000;
                t.receiverName = QStringLiteral("Bo Example");
            } },
        { QStringLiteral("delivered"),
            [](OutgoingTransfer& t) {
                t.state = S::done;
                t.sentBytes = t.totalBytes();
                t.receiverName = QStringLiteral("Bo Example");
                t.completed = when;
            } },
        { QStringLiteral("cancelled"), [](OutgoingTransfer& t) { t.state = S::cancelled; } },
    };
    for (const Variant& v : variants) {
        OutgoingTransfer t = sent(S::waiting);
        v.edit(t);
        model.sender()->setTransfers({ t });
        OutgoingView view(model, t.id);
        view.resize(760, 760);
        out.save(&view, v.name);
    }
    model.sender()->setTransfers({});
});

// The cloud card of a sent transfer: the copy going up with its speed, the
// copy on the user's own cloud with its keep date and Delete, and a stopped
// upload with Try Again.
const Shots::Add outgoingCloud(QStringLiteral("outgoing-cloud"), [](AppModel& model, Shots::Out& out) {
    // The speed is kept beside the edit because it belongs to the model, not to the transfer or
    // its copy. No value means nothing is being uploaded.
    struct Variant {
        QString name;
        std::function<void(OutgoingTransfer&, CloudCopy&)> edit;
        std::optional<double> speed;
    };
    const std::vector<Variant> variants = {
        { QStringLiteral("uploading"), [](OutgoingTransfer&, CloudCopy& c) { c.uploadedBytes = 860'000'000; },
            12'400'000.0 },
        { QStringLiteral("on-cloud"),
            [](OutgoingTransfer& t, CloudCopy& c) {
                // A complete copy has all bytes up and also a time, a folder and a manifest; the
                // other two variants leave those three unset.
                c.uploadedBytes = t.totalBytes();
                c.uploadedAt = when;
                c.folder = QStringLiteral("folder");
                c.manifest = QStringLiteral("manifest");
            },
            std::nullopt },
        { QStringLiteral("problem"),
            [](OutgoingTransfer&, CloudCopy& c) {
                // Stops about 54 percent of the way through 2'400'024'000 bytes, so the picture
                // shows a partly uploaded copy.
                c.uploadedBytes = 1'300'000'000;
                c.problem = QStringLiteral("Upload to Google Drive stopped: The connection was lost. Kestrove tries "
                                           "again in a few minutes.");
            },
            std::nullopt },
    };
    for (const Variant& v : variants) {
        OutgoingTransfer t = sent(OutgoingTransfer::State::waiting);
        CloudCopy copy;
        copy.provider = CloudProvider::google;
        copy.then = QStringLiteral("copy");
        v.edit(t, copy);
        // Assigned after the edit has run, so the variant's changes to the copy are included.
        t.cloud = copy;
        model.sender()->setTransfers({ t });
        // Keyed by the transfer's id, which is new in each round. A variant without a speed sets
        // an empty map, which also removes the entry left by the round before.
        model.setCloudSpeed(v.speed ? QHash<QUuid, double> { { t.id, *v.speed } } : QHash<QUuid, double>());
        OutgoingView view(model, t.id);
        view.resize(760, 860);
        out.save(&view, v.name);
    }
    model.setCloudSpeed({});
    model.sender()->setTransfers({});
});

} // namespace
