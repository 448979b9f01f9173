/*
 * Boils the network state down to one text and reports it when it differs from the last. Qt's
 * change signals and the five-second timer all lead to check(), which drops repeats, so
 * overlapping triggers do no harm.
 */
#include "network_watch.h"

#include <QNetworkInformation>
#include <QNetworkInterface>

NetworkWatch::NetworkWatch(QObject* parent)
    : QObject(parent)
{
    poll_.setInterval(5000);
    poll_.setTimerType(Qt::VeryCoarseTimer);
    connect(&poll_, &QTimer::timeout, this, &NetworkWatch::check);
}

void NetworkWatch::start()
{
    if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
        if (auto* info = QNetworkInformation::instance()) {
            connect(info, &QNetworkInformation::reachabilityChanged, this, &NetworkWatch::check);
            connect(info, &QNetworkInformation::transportMediumChanged, this, &NetworkWatch::check);
        }
    }
    poll_.start();
    check();
}

QString NetworkWatch::describe()
{
    QStringList names;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& i : interfaces) {
        const auto flags = i.flags();
        if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::IsRunning)
            || (flags & QNetworkInterface::IsLoopBack) || i.addressEntries().isEmpty())
            continue;
        // Only names count: a new address on the same interface leaves the description unchanged.
        names << i.name();
    }
    return names.isEmpty() ? QStringLiteral("offline") : names.join(u',');
}

bool NetworkWatch::shouldRetry(const std::optional<QString>& last, const QString& now)
{
    // "eth0" to "offline" gives false, "offline" to "wlan0" true.
    return last && *last != now && now != QLatin1String("offline");
}

void NetworkWatch::check()
{
    const QString now = describe();
    // last_ starts empty and equals no text, so the first check always reports, even "offline".
    if (last_ == now)
        return;
    last_ = now;
    emit report(now);
}
