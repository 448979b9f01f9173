#pragma once

#include "cloud/cloud_account.h"
#include "cloud/cloud_copies.h"
#include "model/link_payload.h"
#include "model/outgoing_transfer.h"

#include <QTemporaryDir>
#include <optional>
#include <utility>
#include <vector>

namespace testsupport {

// The application as the cloud copies see it: a list of transfers of its
// own, a link payload naming the transfer and its sender, no account; it
// records what it is told and answers publishing with `publishProblem`.
class FakeCopiesApp : public CloudCopies::App {
public:
    struct Note {
        QString title;
        QString body;
        friend bool operator==(const Note&, const Note&) = default;
    };

    std::vector<OutgoingTransfer> outgoing() override { return transfers; }
    bool editOutgoing(const QUuid& id, const std::function<void(OutgoingTransfer&)>& change) override
    {
        for (OutgoingTransfer& t : transfers)
            if (t.id == id) {
                change(t);
                return true;
            }
        return false;
    }
    LinkPayload payload(const OutgoingTransfer& t) override
    {
        LinkPayload p;
        p.t = t.id;
        p.s = t.secret;
        p.n = t.fromName;
        p.j = t.project;
        return p;
    }
    Account* account() override { return nullptr; }
    CloudAccounts* cloudAccounts() override { return &accounts; }
    QCoro::Task<std::optional<QString>> publish(OutgoingTransfer transfer) override
    {
        published.push_back(transfer);
        co_return publishProblem;
    }
    QCoro::Task<QStringList> postToInboxes(OutgoingTransfer transfer) override
    {
        pushed.push_back(transfer.id);
        co_return QStringList();
    }
    void deliver(const QUuid& id) override { delivered.push_back(id); }
    void followUp(const OutgoingTransfer&, const QString& then) override { followUps.push_back(then); }
    void notify(const QString& title, const QString& body) override { notes.push_back({ title, body }); }
    void noteDownload(const QUuid& id, const QString& name, platform::Date) override
    {
        downloads.push_back({ id.toString(), name });
    }
    QString logoFolder() override { return logos.path(); }
    void expireHosted() override { ++expiries; }
    void save() override { ++saves; }

    std::vector<OutgoingTransfer> transfers;
    CloudAccounts accounts;
    std::vector<OutgoingTransfer> published;
    std::optional<QString> publishProblem;
    std::vector<QUuid> pushed;
    std::vector<QUuid> delivered;
    QStringList followUps;
    std::vector<Note> notes;
    std::vector<std::pair<QString, QString>> downloads;
    QTemporaryDir logos;
    int expiries = 0;
    int saves = 0;
};

} // namespace testsupport
