/*
 * Plays one or both halves of a test delivery, as the configuration asks. The halves meet in a
 * code file: the owner half writes the code of its first box there, and the sender half decodes a
 * code into a payload and aims a new transfer at it. In a single process the owner goes first, and
 * when it has to wait for a cloud sign-in the sender half is not run. Waiting is done with timers
 * on the model, so start returns without blocking.
 */
#include "drop_test.h"

#include "app/app_model.h"
#include "cloud/cloud_account.h"
#include "cloud/cloud_back_end.h"
#include "links/receiving_links.h"
#include "model/cloud_provider.h"
#include "net/wire_crypto.h"
#include "platform/config.h"
#include "platform/debug_log.h"
#include "selftest/test_transfer.h"
#include "send/sender.h"
#include "service/links.h"

#include <QFile>
#include <QPointer>
#include <QTimer>

namespace DropTest {

namespace {

void writeOwnerCode(AppModel& model, const QString& codePath)
{
    const auto& boxes = model.links()->boxes();
    if (!boxes.empty())
        TestTransfer::writePrivate(codePath, model.links()->payload(boxes.front()).code());
    debugLog(QStringLiteral("drop owner ready"));
}

// False when the owner waits for a cloud sign-in, and the sender half must not run.
bool ownerHalf(AppModel& model, const platform::Config& config, const QString& codePath)
{
    ReceivingLinks* links = model.links();
    // This is a copy of the list: a change to it counts only once setBoxes hands it back.
    std::vector<ReceiveBox> boxes = links->boxes();
    // A box is made only when there is none, so a second run in the same home uses the first box
    // again.
    if (boxes.empty()) {
        ReceiveBox box;
        box.id = QUuid::createUuid();
        box.kind = ReceiveBox::Kind::project;
        box.name = QStringLiteral("Drop Test");
        box.secret = WireCrypto::newSecret(32);
        box.linkID = Links::newID();
        box.primary = config.dropOwner.value_or(QString());
        if (config.dropSecondary)
            box.secondary = *config.dropSecondary;
        box.created = platform::Clock::now();
        boxes.push_back(box);
        links->setBoxes(boxes);
    }
    // Applies to a reused box as well as a new one. A value that names no known provider leaves
    // the box's cloud setting as it was.
    if (const auto cloud = cloudProviderFromRawValue(config.boxCloud.value_or(QString()))) {
        boxes.front().cloud = *cloud;
        links->setBoxes(boxes);
    }
    model.save();

    const std::optional<CloudProvider> cloud = links->boxes().front().cloud;
    // The code is held back until the account is connected; a provider that needs no sign-in, or
    // an account already connected, goes straight on to writing it.
    if (cloud && CloudBackEnd::of(*cloud).signsIn() && !model.cloud()->account(*cloud).isConnected()) {
        CloudAccount* account = &model.cloud()->account(*cloud);
        account->signIn();
        auto* timer = new QTimer(&model);
        timer->setInterval(1000);
        QPointer<AppModel> self(&model);
        QObject::connect(timer, &QTimer::timeout, timer, [self, account, codePath, timer] {
            if (!self)
                return;
            // A sign-in error ends the polling for good, and the code is then not written.
            if (account->lastError()) {
                debugLog(QStringLiteral("live cloud: sign-in problem: ") + *account->lastError());
                timer->stop();
                timer->deleteLater();
                return;
            }
            if (!account->isConnected())
                return;
            timer->stop();
            // The timer is still inside its own timeout signal here, so it is deleted later from
            // the event loop and not on the spot.
            timer->deleteLater();
            debugLog(
                QStringLiteral("live cloud: owner signed in as ") + account->email().value_or(QStringLiteral("?")));
            writeOwnerCode(*self, codePath);
        });
        timer->start();
        return false;
    }
    writeOwnerCode(model, codePath);
    return true;
}

void senderHalf(AppModel& model, const platform::Config& config, const QString& codePath)
{
    Sender* sender = model.sender();
    // A sender that already has transfers, for instance saved ones from an earlier run, adds no
    // second one.
    if (!sender->transfers().empty())
        return;
    // Without a separate code file the sender reads the one the owner half writes, which lets one
    // process play both halves.
    const QString from = config.dropSendCode ? *config.dropSendCode : codePath;
    const std::optional<QString> text = TestTransfer::readUtf8(from);
    const std::optional<LinkPayload> payload = text ? LinkPayload::fromCode(*text) : std::nullopt;
    if (!payload)
        return;
    OutgoingTransfer transfer = TestTransfer::make(config.dropSend.value_or(QString()), QStringLiteral("Drop Sender"),
        QString(), QStringLiteral("Dropped files"), QString());
    transfer.dropTo = payload->code();
    transfer.dropName = payload->n;
    const QUuid id = transfer.id;
    TestTransfer::add(model, transfer);

    // Into the owner's own cloud: the copy goes up through the slots the
    // owner opens, and nothing is delivered directly.
    const std::optional<CloudProvider> hosted = payload->r ? cloudProviderFromRawValue(*payload->r) : std::nullopt;
    // Needs both the setting and a payload that names a known provider; otherwise the transfer is
    // delivered directly.
    if (config.dropHosted.has_value() && hosted) {
        CloudCopy copy;
        copy.provider = *hosted;
        copy.pieceSize = CloudCopy::standardPieceSize;
        copy.then = QStringLiteral("drop");
        copy.hostedBy = payload->n;
        // The upload starts only if the edit took effect. If it did not, control falls through to
        // direct delivery below.
        if (sender->editTransfer(id, [&](OutgoingTransfer& t) { t.cloud = copy; })) {
            model.save();
            model.startCloudUpload(id);
            debugLog(QStringLiteral("drop sender uploading to ") + payload->n + QStringLiteral("'s ") + name(*hosted));
            return;
        }
    }

    bool ok = false;
    const double pause = config.dropPause.value_or(QString()).toDouble(&ok);
    // A pause that does not parse as a number is ignored. A value of 2.5 pauses the transfer
    // before the first deliver and resumes it after 2500 ms.
    if (config.dropPause.has_value() && ok) {
        sender->pause(id);
        QPointer<AppModel> self(&model);
        QTimer::singleShot(int(pause * 1000), &model, [self, id] {
            debugLog(QStringLiteral("sender resuming"));
            if (!self)
                return;
            self->sender()->resume(id);
            // Delivers once more after resuming, since the call below was made while the transfer
            // was paused.
            self->links()->deliver(id);
        });
    }
    model.links()->deliver(id);
    debugLog(QStringLiteral("drop sender delivering"));
}

} // namespace

void start(AppModel& model, const platform::Config& config)
{
    if (!config.dropCode.has_value())
        return;
    const QString codePath = config.dropCode.value_or(QString());
    // The owner half must come first, because the sender half may read the code file it writes.
    if (config.dropOwner.has_value() && !ownerHalf(model, config, codePath))
        return;
    if (config.dropSend.has_value())
        senderHalf(model, config, codePath);
}

} // namespace DropTest
