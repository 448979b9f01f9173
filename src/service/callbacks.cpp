/*
 * Carries callback entries between users, through the cloud database or, when testDir() names one,
 * through a folder of JSON files. post() and take() make that choice first, and both ways refuse a
 * user id that is not plain before a path is built from it. take() reads the whole list with one
 * request, then awaits a separate deletion for each entry it removes. dialBackRequest() fills in a
 * request, and ask() gets a token and hands the request to post().
 */
#include "callbacks.h"

#include "account.h"
#include "link_lookup.h"
#include "model/prefs.h"
#include "net/network_info.h"
#include "net/port_mapper.h"
#include "platform/clock.h"
#include "platform/config.h"
#include "platform/debug_log.h"
#include "platform/wire_json.h"
#include "service/cloud.h"

#include <QDir>
#include <QFile>
#include <QUrl>
#include <algorithm>

namespace Callbacks {

namespace {

// Empty when the share text is no UUID. Both take functions then treat the entry as not belonging
// to this computer, without asking `mine`.
std::optional<QUuid> shareID(const CallbackRequest& r)
{
    return wirejson::toUuid(QJsonValue(r.share));
}

// The limits themselves still count as fresh: a dial-back request of age 300 is kept by this test,
// one of 301 is stale.
bool stale(const CallbackRequest& r, double age)
{
    switch (r.kind()) {
    case CallbackRequest::Kind::done:
        return age > doneNoticeLifetime;
    case CallbackRequest::Kind::notice:
        return age > noticeLifetime;
    case CallbackRequest::Kind::plain:
        return age > requestLifetime;
    }
    // kind() gives one of the three values above, so this is reached only if a kind is added
    // without a case of its own.
    return false;
}

// The key is percent-encoded because the address is built from unescaped text: a key "a/b" becomes
// "a%2Fb" and stays one path segment. The user id goes in as it is, so callers must have checked
// it with plainID() first.
QString entryPath(const QString& uid, const QString& key)
{
    return QStringLiteral("callbacks/") + uid + u'/' + QString::fromLatin1(QUrl::toPercentEncoding(key));
}

QCoro::Task<> remove(QString uid, QString key, QString token)
{
    try {
        co_await Cloud::request(QStringLiteral("DELETE"), entryPath(uid, key), token);
    } catch (const std::exception&) {
        // The entry stays and is met again at the next take.
    }
}

} // namespace

// A configured folder counts only together with a test user id; without that id post and take go
// to the database.
std::optional<QString> testDir()
{
    if (!Account::testUID())
        return std::nullopt;
    return platform::Config::current()->callbackDir;
}

bool postToFolder(const QString& dir, const CallbackRequest& request, const QString& uid)
{
    // The id becomes a folder name below, so it is checked before any path is made or folder
    // created.
    if (!Links::plainID(uid))
        return false;
    const QString folder = QDir(dir).filePath(uid);
    QDir().mkpath(folder);
    debugLog(QStringLiteral("callback posted to %1").arg(uid));
    // A fresh UUID names each file, so posts from several processes do not overwrite one another.
    QFile file(QDir(folder).filePath(wirejson::uuidText(QUuid::createUuid()) + QStringLiteral(".json")));
    const QByteArray json = wirejson::encode(request.toJson());
    return file.open(QIODevice::WriteOnly) && file.write(json) == json.size();
}

// Simpler than the database form: no age is looked at, nothing is sorted, and files that are
// unreadable or belong to others stay where they are.
std::vector<CallbackRequest> takeFromFolder(
    const QString& dir, const QString& uid, const std::function<bool(const QUuid&)>& mine)
{
    std::vector<CallbackRequest> kept;
    if (!Links::plainID(uid))
        return kept;
    const QDir folder(QDir(dir).filePath(uid));
    if (!folder.exists())
        return kept;
    // The names are listed once before the loop, so removing files inside it does not disturb the
    // iteration.
    for (const QString& name : folder.entryList(QDir::Files, QDir::Unsorted)) {
        QFile file(folder.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const auto object = wirejson::parseObject(file.readAll());
        file.close();
        const auto request = object ? CallbackRequest::fromJson(*object) : std::nullopt;
        // A file that another process is still writing also fails to parse; leaving it lets a
        // later take read it whole.
        if (!request)
            continue;
        const auto id = shareID(*request);
        if (id && mine(*id)) {
            QFile::remove(folder.filePath(name));
            kept.push_back(*request);
        }
    }
    return kept;
}

QCoro::Task<bool> post(CallbackRequest request, QString uid, QString token)
{
    if (const auto dir = testDir())
        co_return postToFolder(*dir, request, uid);
    if (!Links::plainID(uid))
        co_return false;
    try {
        co_await Cloud::request(
            QStringLiteral("POST"), QStringLiteral("callbacks/") + uid, token, wirejson::encode(request.toJson()));
        co_return true;
    } catch (const std::exception&) {
        co_return false;
    }
}

QCoro::Task<std::vector<CallbackRequest>> take(QString uid, QString token, std::function<bool(const QUuid&)> mine)
{
    if (const auto dir = testDir())
        co_return takeFromFolder(*dir, uid, mine);
    std::vector<CallbackRequest> kept;
    if (!Links::plainID(uid))
        co_return kept;
    QByteArray body;
    try {
        body = co_await Cloud::request(QStringLiteral("GET"), QStringLiteral("callbacks/") + uid, token);
    } catch (const std::exception&) {
        // A failed request looks to the caller like an empty list; the entries are still in the
        // database for the next take.
        co_return kept;
    }
    // An empty list reads as null.
    const auto list = wirejson::parseObject(body);
    if (!list)
        co_return kept;

    const double now = platform::Clock::now().seconds;
    // The list is a local of this coroutine and is not changed here, so the iterator stays valid
    // while the deletions in the loop are awaited.
    for (auto it = list->constBegin(); it != list->constEnd(); ++it) {
        const QString key = it.key();
        const auto request = it->isObject() ? CallbackRequest::fromJson(it->toObject()) : std::nullopt;
        // Anyone signed in may add an entry; one that does not read must not
        // block the others, nor stay to be read again for ever.
        if (!request) {
            debugLog(QStringLiteral("callback entry unreadable, deleted"));
            co_await remove(uid, key, token);
            continue;
        }
        const auto id = shareID(*request);
        const bool own = id && mine(*id);
        const double age = now - request->at;
        if (!own && !stale(*request, age))
            continue;
        co_await remove(uid, key, token);
        if (own && (request->kind() != CallbackRequest::Kind::plain || age < requestAnswerable))
            kept.push_back(*request);
    }
    // Entries with the same time keep the order in which the list gave them.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    co_return kept;
}

QStringList requestHosts(QStringList linkHosts)
{
    linkHosts.removeAll(QStringLiteral("127.0.0.1"));
    std::reverse(linkHosts.begin(), linkHosts.end());
    return linkHosts;
}

CallbackRequest dialBackRequest(const QUuid& share, PortMapper* mapper)
{
    CallbackRequest request;
    request.share = wirejson::uuidText(share);
    // A null mapper is allowed: the hosts then lack the public address, and the port below falls
    // back to the one in the preferences.
    request.hosts = requestHosts(NetworkInfo::linkHosts(mapper ? mapper->publicAddress() : std::nullopt));
    request.port = mapper && mapper->publicPort() ? *mapper->publicPort() : Prefs::port();
    request.at = platform::Clock::now().secondsSince1970();
    return request;
}

QCoro::Task<> ask(QPointer<Account> account, CallbackRequest request, QString to, QPointer<QObject> asker)
{
    // Noted before anything is awaited: later a null `asker` could mean either that none was given
    // or that it has been destroyed, and only the second may stop the post.
    const bool watched = !asker.isNull();
    if (!account)
        co_return;
    QString token;
    try {
        QCoro::Task<QString> asking = account->token();
        token = co_await std::move(asking);
    } catch (const std::exception&) {
        co_return;
    }
    // The asker may have gone while the token was fetched. `account` is not used after that wait,
    // so it needs no second check.
    if (watched && !asker)
        co_return;
    QCoro::Task<bool> posting = post(std::move(request), std::move(to), std::move(token));
    // The result is dropped, so a post that was refused or failed is not reported to the caller.
    co_await std::move(posting);
}

} // namespace Callbacks
