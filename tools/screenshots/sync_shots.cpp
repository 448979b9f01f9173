// Shots of the sync-folder sheet and the sync view in its main states.
#include "app/app_model.h"
#include "model/prefs.h"
#include "shots.h"
#include "sync/syncer.h"
#include "ui/contact_picker.h"
#include "ui/email_field.h"
#include "ui/recent_field.h"
#include "ui/sync_folder_form.h"
#include "ui/sync_folder_sheet.h"
#include "ui/sync_view.h"

#include <QDir>
#include <QFrame>
#include <QSignalBlocker>

namespace {

// Builds sample shares for both ends of a synced folder and pictures the sheet that makes one and
// the view that shows one. The sheet is saved empty and then filled. The view is created once, for
// the host share, and is then moved from share to share by id. One picture bypasses the syncer and
// draws a hand-made status straight into the view.
SyncShare share(SyncShare::Role role, const QString& folder)
{
    SyncShare s;
    s.id = QUuid::createUuid();
    s.role = role;
    s.name = QStringLiteral("Studio Assets");
    // Sixteen equal bytes, which Base64 turns into 24 characters.
    s.secret = QString::fromLatin1(QByteArray(16, 's').toBase64());
    s.hostName = QStringLiteral("Ann Lee");
    s.company = QStringLiteral("Acme Films");
    s.accepted = role == SyncShare::Role::host;
    // A guest share ignores the folder argument: it gets no folder, link ID or recipients here,
    // and stays unaccepted, as an offer does.
    if (role == SyncShare::Role::host) {
        s.linkID = QStringLiteral("H4NB8CZQ3RXD");
        s.folder = folder;
        s.recipients = { QStringLiteral("bo@example.com") };
    }
    return s;
}

const Shots::Add sheet(QStringLiteral("sync-sheet"), [](AppModel& model, Shots::Out& out) {
    SyncFolderSheet s(model);
    out.save(&s, QStringLiteral("empty"));
    // Prefs::home() is dereferenced unchecked, so a home must be set before this shot runs.
    const QString folder = QDir(*Prefs::home()).filePath(QStringLiteral("Studio Assets"));
    QDir().mkpath(folder);
    s.form().setFolder(folder);
    s.form().setReadWrite(true);
    // The visible field and the form's value are set separately, here and for the address below.
    // Keep each pair equal, or the picture shows one thing while the form holds another.
    s.nameField()->setText(QStringLiteral("Ann Lee"));
    s.form().setName(QStringLiteral("Ann Lee"));
    s.emailField()->setText(QStringLiteral("bo@example.com"));
    s.form().setRecipients(QStringLiteral("bo@example.com"));
    out.save(&s, QStringLiteral("filled"));
});

const Shots::Add view(QStringLiteral("sync-view"), [](AppModel& model, Shots::Out& out) {
    const QString folder = QDir(*Prefs::home()).filePath(QStringLiteral("Studio Assets"));
    QDir().mkpath(folder);
    SyncShare host = share(SyncShare::Role::host, folder);
    SyncShare offered = share(SyncShare::Role::guest, folder);
    SyncShare paused = share(SyncShare::Role::host, folder);
    paused.paused = true;
    paused.peerName = QStringLiteral("Bo Lind");
    model.syncer()->setShares({ host, offered, paused });

    SyncView v(model, host.id, Prefs::receiveFolder());
    v.resize(760, 560);
    out.save(&v, QStringLiteral("host"));
    {
        // Files on their way: the progress lines. The engine's own status
        // comes from a live peer, so the shot draws one and holds the
        // engine's redraws back while it is taken.
        const QSignalBlocker quietSyncer(model.syncer());
        // Both blockers end with this block, so the setId calls after it run with signals on
        // again.
        const QSignalBlocker quietModel(&model);
        Syncer::Status moving;
        moving.kind = SyncStatus::Kind::moving;
        moving.text = QStringLiteral("Syncing with Bo Lind");
        moving.connected = true;
        moving.pendingFiles = 14;
        moving.batchBytes = 860'000'000;
        moving.batchDone = 301'000'000;
        // The second figure is what is left of the batch: 860'000'000 less 301'000'000 is
        // 559'000'000. The batch is therefore 35 percent done, and the three numbers must change
        // together.
        moving.readout = Readout { 42'000'000.0, 559'000'000 };
        // A copy, so the peer name appears in this drawing only and the share held by the syncer
        // stays as it was.
        SyncShare linked = host;
        linked.peerName = QStringLiteral("Bo Lind");
        v.draw(linked, moving);
        out.save(&v, QStringLiteral("syncing"));
    }
    v.setId(offered.id);
    out.save(&v, QStringLiteral("offered"));
    v.setId(paused.id);
    out.save(&v, QStringLiteral("paused"));
    // A fresh random id matches none of the three shares, which gives the view of a share that no
    // longer exists.
    v.setId(QUuid::createUuid());
    out.save(&v, QStringLiteral("gone"));
});

} // namespace
