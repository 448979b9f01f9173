#include "send_test.h"

#include "app/app_model.h"
#include "cloud/cloud_account.h"
#include "cloud/cloud_back_end.h"
#include "cloud/cloud_prefs.h"
#include "platform/config.h"
#include "platform/debug_log.h"
#include "receive/receiver.h"
#include "selftest/stall_probe.h"
#include "selftest/test_transfer.h"
#include "send/sender.h"
#include "sync/syncer.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

namespace SendTest {

namespace {

constexpr int acceptIntervalMs = 500;
constexpr int testCloudIntervalMs = 500;
constexpr int liveCloudIntervalMs = 1000;

std::optional<OutgoingTransfer> current(AppModel& model, const QUuid& id)
{
    for (const OutgoingTransfer& t : model.sender()->transfers())
        if (t.id == id)
            return t;
    return std::nullopt;
}

CloudCopy testCopy(CloudProvider provider)
{
    CloudCopy copy;
    copy.provider = provider;
    copy.pieceSize = CloudCopy::standardPieceSize;
    return copy;
}

bool complete(const CloudCopy& copy)
{
    return copy.uploadedAt && copy.manifest && !copy.deleted.value_or(false);
}

// The copy on the test provider: the code is written once it is complete.
void testCloud(AppModel& model, const OutgoingTransfer& transfer, const QString& codePath)
{
    model.sender()->editTransfer(transfer.id, [](OutgoingTransfer& t) { t.cloud = testCopy(CloudProvider::test); });
    model.startCloudUpload(transfer.id);
    QPointer<AppModel> self(&model);
    auto* timer = new QTimer(&model);
    timer->setInterval(testCloudIntervalMs);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, &model, [self, timer, id = transfer.id, codePath] {
        if (!self)
            return;
        const auto t = current(*self, id);
        if (!t || !t->cloud || !complete(*t->cloud))
            return;
        timer->stop();
        TestTransfer::writePrivate(codePath, TestTransfer::code(*self, *t));
        debugLog(QStringLiteral("send test: cloud code written"));
    });
    timer->start();
}

// A copy on a live account, signed in first when needed; the copy is deleted
// once when "<code>.delete" appears.
void liveCloud(AppModel& model, const OutgoingTransfer& transfer, CloudProvider provider, const QString& codePath)
{
    CloudAccount* account = &model.cloud()->account(provider);
    const bool signsIn = CloudBackEnd::of(provider).signsIn();
    if (signsIn && !account->isConnected())
        account->signIn();
    struct State {
        bool uploadStarted = false;
        bool deleteDone = false;
    };
    auto state = std::make_shared<State>();
    QPointer<AppModel> self(&model);
    QPointer<CloudAccount> watched(account);
    auto* timer = new QTimer(&model);
    timer->setInterval(liveCloudIntervalMs);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(
        timer, &QTimer::timeout, &model, [self, watched, timer, state, provider, signsIn, id = transfer.id, codePath] {
            if (!self || !watched || !current(*self, id))
                return;
            if (!state->uploadStarted) {
                if (watched->lastError()) {
                    debugLog(QStringLiteral("live cloud: sign-in problem: ") + *watched->lastError());
                    timer->stop();
                    return;
                }
                if (signsIn && !watched->isConnected())
                    return;
                state->uploadStarted = true;
                debugLog(QStringLiteral("live cloud: signed in as ") + watched->email().value_or(QStringLiteral("?")));
                self->sender()->editTransfer(id, [provider](OutgoingTransfer& t) { t.cloud = testCopy(provider); });
                self->startCloudUpload(id);
                return;
            }
            const auto t = current(*self, id);
            if (t->cloud && t->cloud->problem)
                debugLog(QStringLiteral("live cloud: ") + *t->cloud->problem);
            if (t->cloud && complete(*t->cloud) && !QFileInfo::exists(codePath)) {
                TestTransfer::writePrivate(codePath, TestTransfer::code(*self, *t));
                debugLog(QStringLiteral("send test: cloud code written"));
            }
            // The request names this code: only this transfer's copy goes, never
            // the copies of the user's other transfers.
            if (!state->deleteDone && QFileInfo::exists(codePath + QStringLiteral(".delete"))) {
                state->deleteDone = true;
                if (t->cloud && t->cloud->folder)
                    self->deleteCloudCopy(id, false);
            }
        });
    timer->start();
}

void sendHalf(AppModel& model, const platform::Config& config)
{
    const QString path = config.send.value_or(QString());
    const QString codePath = config.sendCode.value_or(QString());
    const QString name = config.testName ? *config.testName : QStringLiteral("Test Sender");
    const OutgoingTransfer transfer = TestTransfer::make(path, name, QString(), QStringLiteral("Send test"), QString());
    TestTransfer::add(model, transfer);
    if (const auto live = cloudProviderFromRawValue(config.cloudLive.value_or(QString()))) {
        liveCloud(model, transfer, *live, codePath);
        return;
    }
    if (CloudPrefs::testDir()) {
        testCloud(model, transfer, codePath);
        return;
    }
    TestTransfer::writePrivate(codePath, TestTransfer::code(model, transfer));
    debugLog(QStringLiteral("send test: code written"));
}

// What the passes of the accept half share; lives as long as the model.
struct Acceptor {
    QPointer<AppModel> model;
    QString into;
    std::set<qint64> skip;
    QSet<QUuid> reported;
    bool queued = false;
    QPointer<StallProbe> probe; // with diagnostics on
};

// One pass over the incoming transfers: accepts every one that waits for
// acceptance and reports every one newly done. `listed`: only transfers whose
// list of files has arrived are accepted, as a person would; the engine asks
// for acceptance as soon as the link is up, a moment before it takes the list,
// and an accept then would send a second start once the list comes.
void acceptPass(Acceptor& a, bool listed)
{
    if (!a.model)
        return;
    Receiver* receiver = a.model->receiver();
    // Ids first: accepting changes the engine's list.
    std::vector<QUuid> waiting;
    for (const IncomingTransfer& t : receiver->transfers()) {
        if (t.state == IncomingTransfer::State::needsAccept && !t.accepted && (!listed || !t.files.empty()))
            waiting.push_back(t.id);
        if (t.state == IncomingTransfer::State::done && !a.reported.contains(t.id)) {
            a.reported.insert(t.id);
            // Before the done line: a script reading up to it has both.
            if (a.probe)
                debugLog(QStringLiteral("event loop: longest stall %1 ms").arg(a.probe->longestMs()));
            debugLog(QStringLiteral("RECEIVED done: ") + t.folder.value_or(QStringLiteral("?")));
        }
    }
    for (const QUuid& id : waiting)
        receiver->accept(id, a.into, a.skip);

    // Folders another computer offered for sync are taken into the same
    // place, as a person would from the sync view.
    if (Syncer* syncer = a.model->syncer()) {
        std::vector<QUuid> offered;
        for (const SyncShare& s : syncer->shares())
            if (s.role == SyncShare::Role::guest && !s.accepted)
                offered.push_back(s.id);
        for (const QUuid& id : offered) {
            syncer->accept(id, a.into);
            if (const SyncShare* s = syncer->find(id); s && s->accepted)
                debugLog(QStringLiteral("SYNC accepted: ") + s->folder.value_or(QStringLiteral("?")));
        }
    }
}

void acceptHalf(AppModel& model, const platform::Config& config)
{
    auto a = std::make_shared<Acceptor>();
    a->model = &model;
    a->into = QFileInfo(config.acceptInto.value_or(QString())).absoluteFilePath();
    a->skip = skipSet(config.acceptSkip.value_or(QString()));
    // How long the receiving process's event loop is held up while it opens,
    // accepts and receives: reported with each finished transfer.
    if (diagnosticsOn())
        a->probe = new StallProbe(&model);
    // A pass as soon as the engine says a record changed, so a transfer is
    // accepted the moment its list arrives and reported the moment it is
    // done. The engine emits while still at work on a record, often several
    // times in one step: the pass runs once control is back in the event
    // loop, once for all the changes of that step.
    QObject::connect(model.receiver(), &Receiver::changed, &model, [a] {
        if (a->queued || !a->model)
            return;
        a->queued = true;
        QMetaObject::invokeMethod(
            a->model,
            [a] {
                a->queued = false;
                acceptPass(*a, true);
            },
            Qt::QueuedConnection);
    });
    // The regular pass stays: it takes what was there before the start (at
    // once, then on every tick) and anything that changes without a signal.
    QMetaObject::invokeMethod(
        &model, [a] { acceptPass(*a, false); }, Qt::QueuedConnection);
    auto* timer = new QTimer(&model);
    timer->setInterval(acceptIntervalMs);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, &model, [a] { acceptPass(*a, false); });
    timer->start();
}

} // namespace

std::set<qint64> skipSet(const QString& text)
{
    std::set<qint64> skip;
    for (const QString& piece : text.split(u',', Qt::SkipEmptyParts)) {
        // Plain decimal integers only: no spaces, nothing after the digits.
        bool plain = !piece.isEmpty();
        for (qsizetype i = 0; i < piece.size() && plain; ++i)
            plain = piece[i].isDigit() || (i == 0 && (piece[i] == u'-' || piece[i] == u'+') && piece.size() > 1);
        bool ok = false;
        const qint64 value = piece.toLongLong(&ok, 10);
        if (plain && ok)
            skip.insert(value);
    }
    return skip;
}

void start(AppModel& model, const platform::Config& config)
{
    if (config.send.has_value() && config.sendCode.has_value())
        sendHalf(model, config);
    if (config.acceptInto.has_value())
        acceptHalf(model, config);
}

} // namespace SendTest
