#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <vector>

struct OutgoingTransfer;
struct LinkPayload;
struct CallbackRequest;
class Account;
class PortMapper;
class KeyTable;

// The sending engine: serves published outgoing transfers to the receivers
// that dial in or that it dials back, one receiver session at a time in queue
// order, and dispatches the user's callback list. Created once by the central
// model and kept for the life of the process; lives on the main thread.
class Sender : public QObject {
    Q_OBJECT

public:
    // What the engine needs of the central model. The model lives above this
    // library and implements this interface; it must also be a QObject, since
    // the engine holds it weakly. Subsystems that are not wired yet answer with
    // the defaults: nothing there, nothing done.
    class App {
    public:
        virtual ~App() = default;

        virtual PortMapper* portMapper() { return nullptr; }
        virtual Account* account() { return nullptr; }
        // The folder holding the user's own logo, "my-logo.png".
        virtual QString logoFolder() { return {}; }
        // A user notification without a file to reveal.
        virtual void notify(const QString& title, const QString& body)
        {
            Q_UNUSED(title);
            Q_UNUSED(body);
        }

        // Cloud copies: stop an upload and queue the copy's folder for deletion.
        virtual void forgetCloudCopy(const OutgoingTransfer&) { }
        // Withdraws the transfer's link record.
        virtual void unpublish(const OutgoingTransfer&) { }

        // Callback notices, each handed to its owner.
        virtual void cloudDelivered(const CallbackRequest&) { }
        virtual void gotSlots(const CallbackRequest&) { }
        virtual void slotRequest(const CallbackRequest&) { }
        virtual void hostedArrived(const CallbackRequest&) { }

        // Folder sync: the ids of the unpaused shares this computer hosts, the
        // engine's key table and its dial-back.
        virtual std::vector<QUuid> hostedShareIDs() { return {}; }
        virtual KeyTable* syncKeys() { return nullptr; }
        virtual void syncDialBack(const CallbackRequest&) { }

        // Receiving links: the ids of the user's own links, their key table
        // and their dial-back.
        virtual std::vector<QUuid> receivingLinkIDs() { return {}; }
        virtual KeyTable* receivingLinkKeys() { return nullptr; }
        virtual void receivingLinkDialBack(const CallbackRequest&) { }
    };

    explicit Sender(QObject* parent = nullptr);
    ~Sender() override;

    // The model; absent once it is gone (only while the application shuts down).
    App* app() const;
    void setApp(App* app);

    // The payload a receiver needs to reach this transfer: current addresses
    // and ports, the account, the cloud copy. Main thread; never fails.
    LinkPayload payload(const OutgoingTransfer& transfer) const;

signals:
    void changed();

private:
    App* app_ = nullptr;
    QPointer<QObject> appObject_;
};
