#pragma once

#include "callback_request.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <functional>
#include <optional>
#include <vector>

class Account;
class PortMapper;

// Each user's callback list, "callbacks/{user id}": the mailbox through which
// other computers ask that user's computers to dial back, and through which
// cloud and hosted-upload notices travel. Under a test setup the list is a
// folder of files instead. No state; tasks run on the thread that awaits them.
namespace Callbacks {

// Ages past which an entry nobody took is deleted, in seconds.
inline constexpr double doneNoticeLifetime = 31'622'400;
inline constexpr double noticeLifetime = 604'800;
inline constexpr double requestLifetime = 300;
// An own dial-back request older than this is too late to answer.
inline constexpr double requestAnswerable = 120;

// The folder that stands in for the database in test runs: KESTROVE_CALLBACK_DIR
// when a test user id is set; read once.
std::optional<QString> testDir();

// Adds an entry to the list of user `uid`; true when it was stored. A user id
// that is not a plain id (it comes from other people's payloads) is refused.
QCoro::Task<bool> post(CallbackRequest request, QString uid, QString token);

// Takes this computer's entries from the own list, oldest first, deleting
// them and every stale or unreadable entry on the way. `mine` says whether an
// id is one of this computer's transfers, shares or links. Never throws.
QCoro::Task<std::vector<CallbackRequest>> take(QString uid, QString token, std::function<bool(const QUuid&)> mine);

// The hosts a dial-back request names, from this computer's link hosts:
// without "127.0.0.1", in reverse order.
QStringList requestHosts(QStringList linkHosts);
// A dial-back request for `share`, dated now: this computer's link hosts
// (the router's public address among them when `mapper` knows it), and the
// port the router maps to us or else our own.
CallbackRequest dialBackRequest(const QUuid& share, PortMapper* mapper);
// Posts `request` into the list of user `to` with `account`'s token. Nothing
// is posted without an account or a token (the asker's next wait asks
// again), nor, when an `asker` was given, once it is gone.
QCoro::Task<> ask(QPointer<Account> account, CallbackRequest request, QString to, QPointer<QObject> asker = {});

// The folder forms of post and take, used when testDir() is set.
bool postToFolder(const QString& dir, const CallbackRequest& request, const QString& uid);
std::vector<CallbackRequest> takeFromFolder(
    const QString& dir, const QString& uid, const std::function<bool(const QUuid&)>& mine);

} // namespace Callbacks
