#pragma once

#include "links/receiving_links.h"
#include "support/fake_outgoing_app.h"

#include <QString>
#include <QUuid>
#include <algorithm>
#include <map>
#include <optional>
#include <vector>

namespace testsupport {

// The application as the receiving links see it: the shared fake, whose
// payloads name the sender at 127.0.0.1:8460, with a record of every intake
// and drop target.
class FakeLinksApp : public FakeOutgoingApp<ReceivingLinks::App> {
public:
    FakeLinksApp()
    {
        hosts = { QStringLiteral("127.0.0.1") };
        port = 8460;
    }

    struct Intake {
        LinkPayload payload;
        std::optional<QString> linkID;
        QString folder;
        QString box;
        bool folderFailed = false;
    };

    PortMapper* portMapper() override { return mapper; }
    Account* account() override { return accountObject; }
    QString displayName() override { return name; }

    // A taken package is accepted into its folder unless `folderFails`;
    // `statuses` stands for what the receiving engine made of it since.
    std::optional<IncomingStatus> incoming(const QUuid& id) override
    {
        const auto intake
            = std::find_if(intakes.begin(), intakes.end(), [&](const Intake& i) { return i.payload.t == id; });
        if (intake == intakes.end())
            return std::nullopt;
        if (const auto it = statuses.find(id); it != statuses.end())
            return it->second;
        return IncomingStatus { IncomingTransfer::State::connecting, !intake->folderFailed, 0 };
    }
    void openDrop(const LinkPayload& payload, const std::optional<QString>& linkID, const QString& folder,
        const QString& box) override
    {
        intakes.push_back({ payload, linkID, folder, box, folderFails });
    }

    void setDropTarget(const DropTarget& target) override { dropTarget = target; }
    bool cloudConnected(CloudProvider provider) override { return connected.contains(rawValue(provider)); }
    CloudAccounts* cloudAccounts() override { return accounts; }

    PortMapper* mapper = nullptr;
    Account* accountObject = nullptr;
    CloudAccounts* accounts = nullptr;
    QString name = QStringLiteral("Olive Owner");
    std::vector<Intake> intakes;
    std::map<QUuid, IncomingStatus> statuses;
    bool folderFails = false;
    std::optional<DropTarget> dropTarget;
    QStringList connected;
};

} // namespace testsupport
