/*
 * Drives both ends of a folder share without a user. One half creates or reuses a hosted share and
 * writes its code to a file; the other opens a code and looks at the model on a timer until the
 * peer's name is known, then accepts into the given folder. Each half needs both of its settings,
 * and with all four set both run, host first.
 */
#include "sync_test.h"

#include "app/app_model.h"
#include "platform/config.h"
#include "platform/debug_log.h"
#include "selftest/test_transfer.h"
#include "sync/syncer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

namespace SyncTest {

namespace {

// 300 looks of 300 ms each, so the guest gives up after about 90 seconds.
constexpr int looks = 300;
constexpr int lookMs = 300;

// A folder named in the environment, taken against the current folder when
// it is relative, as a file location would be.
QString absolute(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

void hostHalf(AppModel& model, const QString& folder, const QString& codePath, bool readWrite)
{
    Syncer* syncer = model.syncer();
    std::optional<SyncShare> share;
    // The first hosted share is taken whatever folder it covers; `folder` and `readWrite` count
    // only when a new one is created.
    for (const SyncShare& s : syncer->shares())
        if (s.role == SyncShare::Role::host) {
            share = s;
            break;
        }
    if (!share)
        share = syncer->create(absolute(folder), readWrite, QStringLiteral("Test Host"), QString(), QStringList());
    model.save();
    TestTransfer::writePrivate(codePath, syncer->payload(*share).code());
    debugLog(QStringLiteral("sync host ready"));
}

void guestHalf(AppModel& model, const QString& codePath, const QString& out)
{
    Syncer* syncer = model.syncer();
    // A code that cannot be read or parsed opens nothing; the timer below then runs out without
    // accepting.
    if (syncer->shares().empty())
        if (const auto text = TestTransfer::readUtf8(codePath))
            if (const auto payload = LinkPayload::fromCode(*text))
                syncer->open(*payload, std::nullopt);
    auto* timer = new QTimer(&model);
    timer->setInterval(lookMs);
    // Shared, because a lambda that is not mutable cannot change its own captured copy.
    auto left = std::make_shared<int>(looks);
    QPointer<AppModel> self(&model);
    QObject::connect(timer, &QTimer::timeout, timer, [self, timer, left, out = absolute(out)] {
        if (!self)
            return;
        *left -= 1;
        const auto& shares = self->syncer()->shares();
        if (!shares.empty() && !shares.front().accepted && shares.front().peerName) {
            self->syncer()->accept(shares.front().id, out);
            debugLog(QStringLiteral("sync guest accepted"));
            *left = 0;
        }
        if (*left <= 0) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start();
}

} // namespace

void start(AppModel& model, const platform::Config& config)
{
    if (config.syncHost.has_value() && config.syncCode.has_value())
        hostHalf(model, *config.syncHost, *config.syncCode, config.syncRw == u"1");
    if (config.syncGuest.has_value() && config.syncOut.has_value())
        guestHalf(model, *config.syncGuest, *config.syncOut);
}

} // namespace SyncTest
