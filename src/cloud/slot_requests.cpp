/*
 * Decides which slot names to ask for next and keeps those still waiting for an answer. A request
 * recorded by asked() holds its names back in toAsk() until answered() clears them or
 * askAgainAfter has passed.
 */
#include "slot_requests.h"

QStringList SlotRequests::toAsk(const QUuid& id, const QString& name, const QStringList& wanted,
    const std::optional<QMap<QString, QString>>& granted, platform::Date now) const
{
    const QSet<QString> pending = requested_.value(id);
    // One time serves all names of a transfer, so a later request renews the wait of the earlier
    // ones; the default of -1e18 makes a transfer with no recorded request count as long overdue.
    const double age = now.since(asked_.value(id, platform::Date { -1e18 }));
    const bool fresh = age <= askAgainAfter;
    if (fresh && pending.contains(name))
        return {};
    QStringList names { name };
    const qsizetype at = wanted.indexOf(name);
    if (at >= 0)
        for (qsizetype i = at + 1; i < wanted.size() && names.size() < mostNames; ++i) {
            const QString& n = wanted[i];
            if (!(granted && granted->contains(n)) && !(fresh && pending.contains(n)))
                names.append(n);
        }
    return names;
}

void SlotRequests::asked(const QUuid& id, const QStringList& names, platform::Date now)
{
    asked_.insert(id, now);
    QSet<QString>& pending = requested_[id];
    for (const QString& n : names)
        pending.insert(n);
}

void SlotRequests::answered(const QUuid& id, const QStringList& granted, bool ok)
{
    if (auto it = requested_.find(id); it != requested_.end())
        for (const QString& name : granted)
            it->remove(name);
    if (!ok)
        requested_.remove(id);
    if (!requested_.contains(id) || requested_.value(id).isEmpty())
        asked_.remove(id);
}
