/*
 * Composes the tray panel's line from the fields. text() returns at the first state that applies:
 * not verified, then paused, then the list of what is being listened for.
 */
#include "listening_summary.h"

#include <QLocale>
#include <QStringList>

QString ListeningSummary::pauseTime(platform::Date until, platform::Date now)
{
    const QDateTime at = until.toQDateTime().toLocalTime();
    const QLocale locale;
    const QString time = locale.toString(at.time(), QLocale::ShortFormat);
    // Both moments are converted to local time first, so "today" means the user's day and not the
    // UTC one.
    if (at.date() == now.toQDateTime().toLocalTime().date())
        return time;
    return locale.toString(at.date(), QLocale::ShortFormat) + QStringLiteral(", ") + time;
}

QString ListeningSummary::text(platform::Date now) const
{
    if (!verified)
        return QStringLiteral("Receiving links and codes");
    // An end equal to `now` or earlier no longer counts as a pause.
    if (syncPausedUntil && *syncPausedUntil > now)
        return QStringLiteral("Sync paused until ") + pauseTime(*syncPausedUntil, now);
    const auto s = [](int n) { return n == 1 ? QString() : QStringLiteral("s"); };
    // Zero counts are left out: 1 folder, 2 links and nobody waiting give "Listening · 1 sync
    // folder · 2 receiving links".
    QStringList parts { QStringLiteral("Listening") };
    if (syncFolders > 0)
        parts << QStringLiteral("%1 sync folder%2").arg(syncFolders).arg(s(syncFolders));
    if (receivingLinks > 0)
        parts << QStringLiteral("%1 receiving link%2").arg(receivingLinks).arg(s(receivingLinks));
    if (waitingForSender > 0)
        parts << QStringLiteral("%1 waiting for the sender").arg(waitingForSender);
    return parts.join(QStringLiteral(" · "));
}
