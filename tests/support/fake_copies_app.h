#pragma once

#include "cloud/cloud_account.h"
#include "cloud/cloud_copies.h"
#include "support/fake_outgoing_app.h"

#include <QTemporaryDir>
#include <optional>
#include <utility>
#include <vector>

namespace testsupport {

// The application as the cloud copies see it: the shared fake with its own
// cloud accounts and no account; it records what it is told and answers
// publishing with `publishProblem`.
class FakeCopiesApp : public FakeOutgoingApp<CloudCopies::App> {
public:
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
    void noteDownload(const QUuid& id, const QString& name, platform::Date) override
    {
        downloads.push_back({ id.toString(), name });
    }
    QString logoFolder() override { return logos.path(); }
    void expireHosted() override { ++expiries; }

    CloudAccounts accounts;
    std::vector<OutgoingTransfer> published;
    std::optional<QString> publishProblem;
    std::vector<QUuid> pushed;
    std::vector<QUuid> delivered;
    QStringList followUps;
    std::vector<std::pair<QString, QString>> downloads;
    QTemporaryDir logos;
    int expiries = 0;
};

} // namespace testsupport
