#pragma once

#include "model/contact_book.h"
#include "receive/receiver.h"
#include "service/callback_registry.h"

#include <QTemporaryDir>
#include <optional>
#include <vector>

namespace testsupport {

// The application as the receiving engine sees it: records what it is told and
// answers with what the test set. Its address book lives in a folder of its own.
class FakeReceiverApp : public Receiver::App {
public:
    struct Notice {
        QString title;
        QString body;
        std::optional<QString> reveal;
    };

    QString displayName() override { return QStringLiteral("Dana"); }
    PortMapper* portMapper() override { return mapper; }
    Account* account() override { return accountObject; }
    ContactBook& contacts() override
    {
        if (!book)
            book.emplace(bookDir.filePath(QStringLiteral("contacts.json")));
        return *book;
    }
    CallbackRegistry& callbackRegistry() override { return registry; }
    void save() override { ++saves; }
    // At once, through save(), so a test sees every save in order.
    void saveInBackground(std::function<void()> written) override
    {
        save();
        if (written)
            written();
    }
    void selectIncoming(const QUuid& id) override { selected = id; }
    void notify(const QString& title, const QString& body, const std::optional<QString>& reveal) override
    {
        notices.push_back({ title, body, reveal });
    }
    // Other kinds of payload are taken without a word.
    std::optional<QString> openSync(const LinkPayload&, const std::optional<QString>&) override { return {}; }
    std::optional<QString> openDrop(const LinkPayload&, const std::optional<QString>&) override { return {}; }
    // No logo is kept.
    bool storeLogo(const QByteArray&, const QUuid&) override { return false; }
    void applyLogoIcon(const QString&, const QUuid&) override { }
    void forgetLogo(const QUuid&) override { }

    PortMapper* mapper = nullptr;
    Account* accountObject = nullptr;
    CallbackRegistry registry;
    int saves = 0;
    std::optional<QUuid> selected;
    std::vector<Notice> notices;

private:
    QTemporaryDir bookDir;
    std::optional<ContactBook> book;
};

} // namespace testsupport
