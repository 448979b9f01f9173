#include "send_test.h"

#include "app/app_model.h"
#include "platform/debug_log.h"
#include "receive/receiver.h"
#include "selftest/test_transfer.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

namespace SendTest {

namespace {

constexpr int acceptIntervalMs = 500;

void sendHalf(AppModel& model)
{
    const QString path = qEnvironmentVariable("KESTROVE_SEND");
    const QString codePath = qEnvironmentVariable("KESTROVE_SEND_CODE");
    const QString name = qEnvironmentVariableIsSet("KESTROVE_TEST_NAME") ? qEnvironmentVariable("KESTROVE_TEST_NAME")
                                                                         : QStringLiteral("Test Sender");
    const OutgoingTransfer transfer = TestTransfer::make(path, name, QString(), QStringLiteral("Send test"), QString());
    TestTransfer::add(model, transfer);
    TestTransfer::writePrivate(codePath, TestTransfer::code(model, transfer));
    debugLog(QStringLiteral("send test: code written"));
}

void acceptHalf(AppModel& model)
{
    const QString into = QFileInfo(qEnvironmentVariable("KESTROVE_ACCEPT_INTO")).absoluteFilePath();
    const std::set<qint64> skip = skipSet(qEnvironmentVariable("KESTROVE_ACCEPT_SKIP"));
    auto* timer = new QTimer(&model);
    timer->setInterval(acceptIntervalMs);
    timer->setTimerType(Qt::PreciseTimer);
    auto reported = std::make_shared<QSet<QUuid>>();
    QPointer<AppModel> weak(&model);
    QObject::connect(timer, &QTimer::timeout, &model, [weak, into, skip, reported] {
        if (!weak)
            return;
        // A copy: accepting changes the engine's list.
        const std::vector<IncomingTransfer> transfers = weak->receiver()->transfers();
        for (const IncomingTransfer& t : transfers) {
            if (t.state == IncomingTransfer::State::needsAccept && !t.accepted)
                weak->receiver()->accept(t.id, into, skip);
            if (t.state == IncomingTransfer::State::done && !reported->contains(t.id)) {
                reported->insert(t.id);
                debugLog(QStringLiteral("RECEIVED done: ") + t.folder.value_or(QStringLiteral("?")));
            }
        }
    });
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

void start(AppModel& model)
{
    if (qEnvironmentVariableIsSet("KESTROVE_SEND") && qEnvironmentVariableIsSet("KESTROVE_SEND_CODE"))
        sendHalf(model);
    if (qEnvironmentVariableIsSet("KESTROVE_ACCEPT_INTO"))
        acceptHalf(model);
}

} // namespace SendTest
