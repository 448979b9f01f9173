/*
 * Stands in for the application so that the sending engine can be driven alone in a test. Some
 * overrides hand back public fields which the test fills beforehand; the others append to public
 * lists or counters which it reads afterwards. Callback requests of different kinds share one
 * list, each tagged with its kind, so their order relative to each other can be checked.
 */
#pragma once

#include "model/contact_book.h"
#include "model/outgoing_transfer.h"
#include "net/key_table.h"
#include "send/sender.h"
#include "service/callback_request.h"

#include <QTemporaryDir>
#include <optional>
#include <utility>
#include <vector>

namespace testsupport {

// The application as the sending engine sees it: records what it is told and
// answers with what the test set. Its address book lives in a folder of its own.
class FakeSenderApp : public Sender::App {
public:
    struct Note {
        QString title;
        QString body;
        friend bool operator==(const Note&, const Note&) = default;
    };

    PortMapper* portMapper() override { return mapper; }
    Account* account() override { return accountObject; }
    ContactBook& contacts() override
    {
        // Built on the first request and then kept, so later calls reach the same book and
        // references handed out earlier still hold.
        if (!book)
            book.emplace(bookDir.filePath(QStringLiteral("contacts.json")));
        return *book;
    }
    QString logoFolder() override { return logos; }
    void notify(const QString& title, const QString& body) override { notes.push_back({ title, body }); }
    void save() override { ++saves; }
    // The whole transfer is kept here, while unpublish() keeps just the id.
    void forgetCloudCopy(const OutgoingTransfer& t) override { forgotten.push_back(t); }
    void unpublish(const OutgoingTransfer& t) override { unpublished.push_back(t.id); }

    void cloudDelivered(const CallbackRequest& r) override
    {
        dispatched.emplace_back(QStringLiteral("cloudDelivered"), r);
    }
    void gotSlots(const CallbackRequest& r) override { dispatched.emplace_back(QStringLiteral("gotSlots"), r); }
    void slotRequest(const CallbackRequest& r) override { dispatched.emplace_back(QStringLiteral("slotRequest"), r); }
    void hostedArrived(const CallbackRequest& r) override
    {
        dispatched.emplace_back(QStringLiteral("hostedArrived"), r);
    }
    std::vector<QUuid> hostedShareIDs() override { return shareIDs; }
    KeyTable* syncKeys() override { return &syncTable; }
    void syncDialBack(const CallbackRequest& r) override { dispatched.emplace_back(QStringLiteral("syncDialBack"), r); }
    std::vector<QUuid> receivingLinkIDs() override { return boxIDs; }
    KeyTable* receivingLinkKeys() override { return &boxTable; }
    void receivingLinkDialBack(const CallbackRequest& r) override
    {
        // The tag is shorter than the method's name: a test has to look for "linkDialBack".
        dispatched.emplace_back(QStringLiteral("linkDialBack"), r);
    }

    PortMapper* mapper = nullptr;
    Account* accountObject = nullptr;
    QString logos;
    int saves = 0;
    std::vector<Note> notes;
    std::vector<OutgoingTransfer> forgotten;
    std::vector<QUuid> unpublished;
    std::vector<std::pair<QString, CallbackRequest>> dispatched;
    std::vector<QUuid> shareIDs;
    std::vector<QUuid> boxIDs;
    KeyTable syncTable;
    KeyTable boxTable;

private:
    // Declared before the book: members are destroyed in reverse order, so the book goes while its
    // folder still exists.
    QTemporaryDir bookDir;
    std::optional<ContactBook> book;
};

} // namespace testsupport
