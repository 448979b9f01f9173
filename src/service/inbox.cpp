#include "inbox.h"

#include "model/contact.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/user_defaults.h"
#include "platform/wire_json.h"
#include "service/cloud.h"

#include <QUrl>
#include <algorithm>
#include <cmath>

namespace Inbox {

namespace {

const QString kSeenKey = QStringLiteral("kestrove.inboxSeen");

} // namespace

QString key(const QString& email)
{
    // Spaces and tabs only: a line break at either end stays and is escaped,
    // alike on every computer.
    QString k = Contact::trimBlanks(email).toLower();
    k.replace(u'.', u',');
    // The characters a URL path allows, less "/": sub-delimiters, ":" and "@"
    // pass, everything else is escaped.
    return QString::fromLatin1(QUrl::toPercentEncoding(k, QByteArrayLiteral("!$&'()*+,;=:@")));
}

QString path(const QString& email)
{
    return QStringLiteral("kestrove_inbox/") + key(email);
}

QCoro::Task<> post(InboxItem item, QString email, QString token)
{
    if (!std::isfinite(item.created))
        throw KestroveError(QStringLiteral("The data couldn’t be written because it isn’t in the correct format."));
    co_await Cloud::request(QStringLiteral("POST"), path(email), token, wirejson::encode(item.toJson()));
}

QCoro::Task<std::optional<std::vector<Pending>>> pending(QString email, QString token)
{
    const QString inbox = path(email);
    QByteArray body;
    try {
        body = co_await Cloud::request(QStringLiteral("GET"), inbox, token);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    std::vector<Pending> items;
    // An inbox that holds nothing reads as null.
    const auto map = wirejson::parseObject(body);
    if (!map)
        co_return items;

    const double cutoff = platform::Clock::now().seconds - maxAge;
    for (auto it = map->constBegin(); it != map->constEnd(); ++it) {
        const auto item = it->isObject() ? InboxItem::fromJson(it->toObject()) : std::nullopt;
        // Anyone signed in may post here: one item that does not read must
        // not hide the others, nor stay to be read again for ever.
        if (!item)
            debugLog(QStringLiteral("inbox item unreadable, deleted"));
        if (!item || item->created <= cutoff) {
            try {
                co_await Cloud::request(QStringLiteral("DELETE"),
                    inbox + u'/' + QString::fromLatin1(QUrl::toPercentEncoding(it.key())), token);
            } catch (const std::exception&) {
                // Left for the next read.
            }
            continue;
        }
        items.push_back(Pending { it.key(), *item });
    }
    std::stable_sort(
        items.begin(), items.end(), [](const Pending& a, const Pending& b) { return a.item.created < b.item.created; });
    co_return items;
}

QSet<QString> seen()
{
    const QStringList list = platform::UserDefaults::stringList(kSeenKey).value_or(QStringList());
    return QSet<QString>(list.begin(), list.end());
}

void setSeen(const QSet<QString>& keys)
{
    QStringList list(keys.begin(), keys.end());
    std::sort(list.begin(), list.end());
    if (list.size() > seenLimit)
        list.erase(list.begin(), list.end() - seenLimit);
    platform::UserDefaults::setStringList(kSeenKey, list);
}

} // namespace Inbox
