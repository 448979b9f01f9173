/*
 * Sends a transfer to the process's own receiver and reports the outcome as text and exit status.
 * start launches the coroutine run, which makes the transfer, opens its code on the receiving side
 * and polls the receiver's list until the transfer is done or the polls run out. Both outcomes go
 * through finish, which ends the process, while the line builders at the bottom only format text.
 * The coroutine holds the model weakly and checks that pointer again after each sleep before using
 * it.
 */
#include "self_test.h"

#include "app/app_model.h"
#include "model/format.h"
#include "platform/clock.h"
#include "platform/config.h"
#include "platform/debug_log.h"
#include "receive/receiver.h"
#include "selftest/test_transfer.h"
#include "send/sender.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace SelfTest {

namespace {

using namespace std::chrono_literals;

// With 200 ms between polls, 600 polls make about 120 s.
constexpr int maxPolls = 600;
// Every 5 s of polling a line says where the transfer stands.
constexpr int pollsPerReport = 25;

// The result goes out before the process ends at once: nothing is saved or
// torn down, so a stuck engine cannot keep the status from the caller.
[[noreturn]] void finish(const QString& line, int status)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    // _Exit does not flush the standard streams, so without these calls the result line could be
    // lost in a buffer.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

void print(const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    // Flushed line by line, so a script reading through a pipe sees the progress as it happens.
    std::fflush(stdout);
}

// The pointer leads into the receiver's own list, so it should not be kept across a co_await; run
// looks the transfer up again each time.
const IncomingTransfer* incoming(AppModel& model, const QUuid& id)
{
    for (const IncomingTransfer& t : model.receiver()->transfers())
        if (t.id == id)
            return &t;
    return nullptr;
}

// The parameters are taken by value because the coroutine goes on after start has returned, when
// references to its locals would dangle.
QCoro::Task<> run(QPointer<AppModel> model, QString path, QString out)
{
    startupStep(QStringLiteral("self-test: listing ") + path);
    const OutgoingTransfer transfer = TestTransfer::make(path, QStringLiteral("Self Test"), QStringLiteral("Quorvi"),
        QStringLiteral("Self test"), QStringLiteral("Loopback"));
    const qint64 total = transfer.totalBytes();
    TestTransfer::add(*model, transfer);
    startupStep(QStringLiteral("self-test: transfer added and saved"));
    // The clock starts after the files are listed and the transfer is added, so neither counts
    // towards the elapsed time.
    const platform::Instant started = platform::Clock::monotonic();
    print(sendingLine(qint64(transfer.files.size()), total));

    const QString code = TestTransfer::code(*model, transfer);
    startupStep(QStringLiteral("self-test: opening the code (the dial)"));
    // A problem with opening is only logged; if no transfer comes of it, the loop runs on to the
    // timeout and its status 1.
    const std::optional<QString> problem = co_await model->receiver()->open(code, std::nullopt);
    startupStep(QStringLiteral("self-test: code opened: ") + problem.value_or(QStringLiteral("ok")));
    co_await QCoro::sleepFor(200ms);

    for (int polls = 0;;) {
        if (!model)
            co_return;
        const IncomingTransfer* t = incoming(*model, transfer.id);
        const bool done = t && t->state == IncomingTransfer::State::done;
        // Checked on each poll, so acceptance happens whenever the receiver gets round to asking
        // for it, and not again once accepted is set.
        if (t && t->state == IncomingTransfer::State::needsAccept && !t->accepted)
            model->receiver()->accept(transfer.id, out, {});
        if (done) {
            co_await QCoro::sleepFor(3s);
            if (!model)
                co_return;
            const double elapsed = platform::Clock::monotonic().since(started);
            const IncomingTransfer* finished = incoming(*model, transfer.id);
            QString senderState = QStringLiteral("?");
            for (const OutgoingTransfer& o : model->sender()->transfers())
                if (o.id == transfer.id)
                    senderState = OutgoingTransfer::rawValue(o.state);
            finish(doneLine(elapsed, total, finished && finished->folder ? *finished->folder : QStringLiteral("?"),
                       senderState),
                0);
        }
        // Leaves before the sleep, so nothing suspends between the last check of the model and its
        // use after the loop.
        if (++polls >= maxPolls)
            break;
        // 25 polls of 200 ms make the 5 s between reports.
        if (polls % pollsPerReport == 0)
            print(waitingLine(
                t ? IncomingTransfer::rawValue(t->state) : QStringLiteral("none"), t ? t->receivedBytes : 0, total));
        co_await QCoro::sleepFor(200ms);
    }
    const IncomingTransfer* t = incoming(*model, transfer.id);
    finish(timedOutLine(t ? IncomingTransfer::rawValue(t->state) : QStringLiteral("none"), t ? t->receivedBytes : 0,
               total, t ? t->note.value_or(QString()) : QString()),
        1);
}

} // namespace

void start(AppModel& model, const platform::Config& config)
{
    // Tells the stall watch the main thread still answers.
    auto* beat = new QTimer(&model);
    QObject::connect(beat, &QTimer::timeout, beat, [] { startupBeat(); });
    beat->start(1000);
    const QString out = config.selfTestOut.value_or(QDir::tempPath());
    // The returned task is dropped on purpose: a QCoro task starts running at once and carries on
    // without its handle. The output path is made absolute first, so it no longer depends on the
    // working directory.
    run(QPointer<AppModel>(&model), config.selfTest.value_or(QString()), QFileInfo(out).absoluteFilePath());
}

QString sendingLine(qint64 files, qint64 bytes)
{
    return QStringLiteral("SELFTEST sending %1 files, %2 bytes").arg(files).arg(bytes);
}

QString doneLine(double elapsed, qint64 bytes, const QString& folder, const QString& senderState)
{
    // Guards against dividing by zero: 50,000,000 bytes in 10 s give 5,000,000 bytes per second,
    // and an elapsed time of 0 gives a rate of 0.
    const double rate = elapsed > 0 ? double(bytes) / elapsed : 0;
    // All four values go into one arg call, which replaces the markers in a single pass; with
    // chained calls, a "%3" inside a folder name would be taken for a marker.
    return QStringLiteral("SELFTEST done in %1 s, %2; folder: %3; sender state: %4")
        .arg(QString::asprintf("%.1f", elapsed), Format::rate(rate), folder, senderState);
}

QString waitingLine(const QString& state, qint64 received, qint64 total)
{
    return QStringLiteral("SELFTEST waiting: state %1, %2 of %3")
        .arg(state, QString::number(received), QString::number(total));
}

QString timedOutLine(const QString& state, qint64 received, qint64 total, const QString& note)
{
    // The note is free text, so it too goes in through the single arg call; the numbers are turned
    // into strings because that form takes only strings.
    return QStringLiteral("SELFTEST timed out: state %1, %2 of %3; note: %4")
        .arg(state, QString::number(received), QString::number(total), note);
}

} // namespace SelfTest
