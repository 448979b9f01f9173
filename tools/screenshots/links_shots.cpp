// Shots of the receiving-links sheet: a project link selected, the
// permanent link, and a new project link being made.
#include "app/app_model.h"
#include "links/receiving_links.h"
#include "model/prefs.h"
#include "platform/user_defaults.h"
#include "shots.h"
#include "ui/link_editor.h"
#include "ui/receiving_links_sheet.h"

#include <QDir>
#include <QLineEdit>

namespace {

// Makes a box with a fixed secret: 32 equal bytes, which are 44 characters in base64. The id is
// new on each call, and the received count is left to the caller.
ReceiveBox link(ReceiveBox::Kind kind, const QString& name, const QString& linkID, const QString& folder)
{
    ReceiveBox b;
    b.id = QUuid::createUuid();
    b.kind = kind;
    b.name = name;
    b.secret = QString::fromLatin1(QByteArray(32, 's').toBase64());
    b.linkID = linkID;
    b.primary = folder;
    return b;
}

const Shots::Add links(QStringLiteral("links-sheet"), [](AppModel& model, Shots::Out& out) {
    // home() must hold a value here, as the result is dereferenced.
    const QString base = QDir(*Prefs::home()).filePath(QStringLiteral("Kestrove"));
    // The empty entry stands for the base folder itself, which the permanent link uses; the other
    // two belong to the project links.
    for (const char* sub : { "", "/Spring Campaign", "/Client Reviews" })
        QDir().mkpath(base + QString::fromLatin1(sub));
    ReceiveBox perm = link(ReceiveBox::Kind::permanent, {}, QStringLiteral("K7MX2QPR9TVW"), base);
    perm.received = 12;
    ReceiveBox spring = link(ReceiveBox::Kind::project, QStringLiteral("Spring Campaign"),
        QStringLiteral("H4NB8CZQ3RXD"), base + QStringLiteral("/Spring Campaign"));
    spring.received = 3;
    ReceiveBox reviews = link(ReceiveBox::Kind::project, QStringLiteral("Client Reviews"),
        QStringLiteral("P2WS6YFJ7KMT"), base + QStringLiteral("/Client Reviews"));
    model.links()->setBoxes({ perm, spring, reviews });

    ReceivingLinksSheet sheet(model);
    // The selection lives in the model, not in the sheet, and names a box by its id, so the boxes
    // have to be set before this.
    model.setLinksSelection({ AppModel::LinksSelection::Kind::box, spring.id });
    out.save(&sheet, QStringLiteral("project"));
    model.setLinksSelection({ AppModel::LinksSelection::Kind::permanent, {} });
    out.save(&sheet, QStringLiteral("permanent"));
    model.setLinksSelection({ AppModel::LinksSelection::Kind::newProject, {} });
    // The editor is used at once, before save gives the sheet time to settle. Without this refresh
    // the name could land in an editor still belonging to the previous selection.
    sheet.refresh();
    sheet.editor()->nameField()->setText(QStringLiteral("Summer Shoot"));
    out.save(&sheet, QStringLiteral("new-project"));
});

// Registered separately to get a fresh model, in which no boxes have been set.
const Shots::Add empty(QStringLiteral("links-sheet-empty"), [](AppModel& model, Shots::Out& out) {
    ReceivingLinksSheet sheet(model);
    model.setLinksSelection({ AppModel::LinksSelection::Kind::permanent, {} });
    out.save(&sheet);
});

} // namespace
