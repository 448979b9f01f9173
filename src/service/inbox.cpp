#include "inbox.h"

#include "platform/user_defaults.h"

#include <QUrl>
#include <algorithm>

namespace Inbox {

namespace {

const QString kSeenKey = QStringLiteral("kestrove.inboxSeen");

// Spaces and tabs only: a line break at either end stays and gets escaped,
// which every computer does alike.
bool isBlank(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

} // namespace

QString key(const QString& email)
{
    qsizetype from = 0;
    qsizetype to = email.size();
    while (from < to && isBlank(email.at(from)))
        ++from;
    while (to > from && isBlank(email.at(to - 1)))
        --to;
    QString k = email.mid(from, to - from).toLower();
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
