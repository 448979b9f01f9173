#include "inbox.h"

#include "model/contact.h"
#include "platform/user_defaults.h"

#include <QUrl>
#include <algorithm>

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
