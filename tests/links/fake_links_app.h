#pragma once

#include "links/receiving_links.h"

#include <QString>
#include <QUuid>
#include <algorithm>
#include <optional>
#include <vector>

namespace testsupport {

// The application as the receiving links see it: an outgoing list of its own,
// a record of every intake, notification, save and drop target.
class FakeLinksApp : public ReceivingLinks::App {
public:
    struct Note {
        QString title;
        QString body;
        friend bool operator==(const Note&, const Note&) = default;
    };
    struct Intake {
        LinkPayload payload;
        std::optional<QString> linkID;
        QString folder;
        QString box;
    };

    PortMapper* portMapper() override { return mapper; }
    Account* account() override { return accountObject; }
    QString displayName() override { return name; }
    void save() override { ++saves; }
    void notify(const QString& title, const QString& body) override { notes.push_back({ title, body }); }

    std::vector<OutgoingTransfer> outgoing() override { return transfers; }
    bool editOutgoing(const QUuid& id, const std::function<void(OutgoingTransfer&)>& change) override
    {
        for (OutgoingTransfer& t : transfers) {
            if (t.id == id) {
                change(t);
                return true;
            }
        }
        return false;
    }
    LinkPayload payload(const OutgoingTransfer& t) override
    {
        LinkPayload p;
        p.t = t.id;
        p.s = t.secret;
        p.h = { QStringLiteral("127.0.0.1") };
        p.p = 8460;
        p.n = t.fromName;
        p.j = t.project;
        return p;
    }

    bool hasIncoming(const QUuid& id) override
    {
        return std::any_of(intakes.begin(), intakes.end(), [&](const Intake& i) { return i.payload.t == id; });
    }
    void openDrop(const LinkPayload& payload, const std::optional<QString>& linkID, const QString& folder,
        const QString& box) override
    {
        intakes.push_back({ payload, linkID, folder, box });
    }

    void setDropTarget(const DropTarget& target) override { dropTarget = target; }
    bool cloudConnected(CloudProvider provider) override { return connected.contains(rawValue(provider)); }
    CloudAccounts* cloudAccounts() override { return accounts; }

    PortMapper* mapper = nullptr;
    Account* accountObject = nullptr;
    CloudAccounts* accounts = nullptr;
    QString name = QStringLiteral("Olive Owner");
    int saves = 0;
    std::vector<Note> notes;
    std::vector<OutgoingTransfer> transfers;
    std::vector<Intake> intakes;
    std::optional<DropTarget> dropTarget;
    QStringList connected;
};

} // namespace testsupport
