// The main window empty, and with transfers in the states a person meets.
#include "app/app_delegate.h"
#include "app/app_model.h"
#include "links/receiving_links.h"
#include "model/incoming_transfer.h"
#include "model/outgoing_transfer.h"
#include "model/receive_box.h"
#include "model/sync_share.h"
#include "platform/clock.h"
#include "receive/receiver.h"
#include "send/sender.h"
#include "shots.h"
#include "sync/syncer.h"
#include "ui/main_window.h"

#include <QCoreApplication>
#include <QTemporaryDir>

namespace {

// Fills the model with made-up links, shares and transfers, builds a real MainWindow over it and
// saves pictures of it. Each namespace-scope Shots::Add object registers a lambda from its
// constructor, and the lambda later gets a model and an Out to write to. Inside a lambda the data
// goes into the sender, receiver, links and syncer first, then the delegate gets the model, then
// the window is built, and the pane is chosen last. The two helpers give transfers a fresh random
// id each, so later steps find one by its stored id and not by a fixed value.
IncomingTransfer incoming(const QString& project, const QString& from, IncomingTransfer::State state, qint64 received)
{
    IncomingTransfer t;
    t.id = QUuid::createUuid();
    t.code = QStringLiteral("ks1:x");
    t.fromName = from;
    t.project = project;
    t.state = state;
    // Every state but needsAccept counts as accepted, so only the transfer from Eve ends up false
    // here.
    t.accepted = state != IncomingTransfer::State::needsAccept;
    // All incoming samples share this total, so the received argument has to stay within it:
    // 310'000'000 is about 37 percent, and the done one passes the full 840'000'000.
    t.totalBytes = 840'000'000;
    t.receivedBytes = received;
    t.added = platform::Date { 1'765'000'000 };
    return t;
}

// The single file of 2'400'000'000 bytes sets the scale for sent: 1'100'000'000 is about 46
// percent, and a done transfer has to pass the whole size to look finished.
OutgoingTransfer outgoing(const QString& project, OutgoingTransfer::State state, qint64 sent)
{
    OutgoingTransfer t;
    t.id = QUuid::createUuid();
    t.linkID = QStringLiteral("ABCDEFGHJKMN");
    t.secret = QStringLiteral("MDLvPcS7Lhv6ZTFgE7GzHw==");
    t.fromName = QStringLiteral("Ann Example");
    t.project = project;
    t.files = { FileEntry { 0, QStringLiteral("cut-v3.mov"), 2'400'000'000 } };
    t.state = state;
    t.sentBytes = sent;
    return t;
}

Shots::Add empty(QStringLiteral("main-window"), [](AppModel& model, Shots::Out& out) {
    // Declared before the window, which is given a reference to it, so that the window is
    // destroyed first.
    AppDelegate delegate;
    delegate.setModel(&model);
    MainWindow window(model, delegate);
    out.save(&window, QStringLiteral("empty"));
});

Shots::Add transfers(QStringLiteral("main-window-transfers"), [](AppModel& model, Shots::Out& out) {
    using In = IncomingTransfer::State;
    using Out = OutgoingTransfer::State;
    OutgoingTransfer recipients = outgoing(QStringLiteral("Spring Catalogue"), Out::waiting, 0);
    recipients.recipients = { QStringLiteral("bo@example.com") };
    model.sender()->setTransfers({ recipients, outgoing(QStringLiteral("Brand Film"), Out::sending, 1'100'000'000),
        outgoing(QStringLiteral("Press Kit"), Out::done, 2'400'000'000) });
    IncomingTransfer warned
        = incoming(QStringLiteral("Layouts"), QStringLiteral("Cy"), In::waitingForSender, 120'000'000);
    warned.warn = true;
    warned.note = QStringLiteral("Paused by Cy");
    IncomingTransfer failed = incoming(QStringLiteral("Photos"), QStringLiteral("Dee"), In::failed, 0);
    failed.note = QStringLiteral("The sender removed this transfer.");
    model.receiver()->setTransfers(
        { incoming(QStringLiteral("Proofs"), QStringLiteral("Bo Example"), In::receiving, 310'000'000),
            incoming(QStringLiteral("Audio Stems"), QStringLiteral("Eve"), In::needsAccept, 0),
            incoming(QStringLiteral("Scans"), QStringLiteral("Fay"), In::paused, 500'000'000), warned, failed,
            incoming(QStringLiteral("Contracts"), QStringLiteral("Gus"), In::done, 840'000'000) });
    AppDelegate delegate;
    delegate.setModel(&model);
    MainWindow window(model, delegate);
    // The id was made inside incoming(), so it is read back from the receiver's list. Index 0 is
    // "Proofs", the one in the receiving state; putting another transfer first would change what
    // both pictures show.
    model.setPane(AppModel::Pane::incoming(model.receiver()->transfers()[0].id));
    out.save(&window, QStringLiteral("moving"));

    // The receiving transfer stands still through two stall checks.
    model.checkStalls();
    model.checkStalls();
    out.save(&window, QStringLiteral("stalled"));
});

// The group of receiving links and synced folders: a permanent link, a
// project link, a hosted folder, and one offered to this computer with its
// Accept box open, then the group collapsed.
Shots::Add folders(QStringLiteral("main-window-folders"), [](AppModel& model, Shots::Out& out) {
    // The directory is deleted when this object goes out of scope. Declared first, it outlasts the
    // window, and the paths taken from it below stay real while the picture is made.
    QTemporaryDir folder;
    ReceiveBox permanent;
    permanent.id = QUuid::createUuid();
    permanent.secret = QStringLiteral("MDLvPcS7Lhv6ZTFgE7GzHw==");
    permanent.linkID = QStringLiteral("ABCDEFGHJKMN");
    permanent.primary = folder.path();
    // Starts as a copy, so the secret and the primary folder are shared with the permanent link.
    // The id must be replaced, or two boxes in the list would carry the same one.
    ReceiveBox project = permanent;
    project.id = QUuid::createUuid();
    project.kind = ReceiveBox::Kind::project;
    project.name = QStringLiteral("Spring Shoot");
    project.linkID = QStringLiteral("PQRS2345WXYZ");
    model.links()->setBoxes({ permanent, project });
    SyncShare host;
    host.id = QUuid::createUuid();
    host.name = QStringLiteral("Plans");
    host.readWrite = true;
    host.secret = permanent.secret;
    host.folder = folder.path();
    host.accepted = true;
    host.peerName = QStringLiteral("Bo Example");
    // Unlike host, this share gets no folder and its accepted flag is left at the default, because
    // the picture is about an offer not yet answered.
    SyncShare offered;
    offered.id = QUuid::createUuid();
    offered.role = SyncShare::Role::guest;
    offered.name = QStringLiteral("Site Photos");
    offered.hostName = QStringLiteral("Cy");
    offered.secret = permanent.secret;
    model.syncer()->setShares({ host, offered });
    OutgoingTransfer dropped = outgoing(QStringLiteral("Layouts"), OutgoingTransfer::State::waiting, 0);
    dropped.dropName = QStringLiteral("Dee");
    model.sender()->setTransfers({ dropped });
    AppDelegate delegate;
    delegate.setModel(&model);
    MainWindow window(model, delegate);
    model.setPane(AppModel::Pane::sync(offered.id));
    out.save(&window, QStringLiteral("offered"));
});

} // namespace
