#pragma once

#include "app/app_model.h"
#include "receive/receiver.h"
#include "send/sender.h"

#include <QObject>
#include <QPointer>
#include <memory>

// What the engines reach of the central model: the sending and receiving
// engines talk to it through their App interfaces, the publishing and inbox
// part of the model through Engines. One object of the model, on the main
// thread; the engines hold it weakly.
class AppHooks : public QObject, public Sender::App, public Receiver::App {
    Q_OBJECT

public:
    explicit AppHooks(AppModel* model);

    // The model's view of the real engines, for its publishing and inbox part.
    std::unique_ptr<AppModel::Engines> engines();

    // Both engines.
    PortMapper* portMapper() override;
    Account* account() override;
    ContactBook& contacts() override;
    CallbackRegistry& callbackRegistry() override;
    void save() override;

    // Sending engine.
    QString logoFolder() override;
    void notify(const QString& title, const QString& body) override;
    void forgetCloudCopy(const OutgoingTransfer& transfer) override;
    void unpublish(const OutgoingTransfer& transfer) override;
    void cloudDelivered(const CallbackRequest& request) override;
    void gotSlots(const CallbackRequest& request) override;
    void slotRequest(const CallbackRequest& request) override;
    void hostedArrived(const CallbackRequest& request) override;
    std::vector<QUuid> hostedShareIDs() override;
    KeyTable* syncKeys() override;
    void syncDialBack(const CallbackRequest& request) override;
    std::vector<QUuid> receivingLinkIDs() override;
    KeyTable* receivingLinkKeys() override;
    void receivingLinkDialBack(const CallbackRequest& request) override;

    // Receiving engine.
    QString displayName() override;
    void selectIncoming(const QUuid& id) override;
    void notify(const QString& title, const QString& body, const std::optional<QString>& reveal) override;
    std::optional<QString> openSync(const LinkPayload& payload, const std::optional<QString>& linkID) override;
    std::optional<QString> openDrop(const LinkPayload& payload, const std::optional<QString>& linkID) override;
    bool storeLogo(const QByteArray& png, const QUuid& id) override;
    void applyLogoIcon(const QString& folder, const QUuid& id) override;
    void forgetLogo(const QUuid& id) override;

private:
    QPointer<AppModel> model_;
};
