#pragma once

#include "platform/clock.h"

#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <optional>

// The slot requests of hosted copies, in memory only: per transfer when the
// last one went out, and the names asked for and not granted yet. A name is
// asked for again once its request is a minute old. Owned by CloudCopies;
// main thread.
class SlotRequests {
public:
    static constexpr double askAgainAfter = 60;
    // Names in one request, so a large copy asks in a few notices.
    static constexpr int mostNames = 16;

    // What to ask for at `now` so that `name` gets a slot: `name` and the
    // names after it in `wanted` neither granted (in `granted`) nor asked for
    // within the minute, at most 16; none while `name` itself was.
    QStringList toAsk(const QUuid& id, const QString& name, const QStringList& wanted,
        const std::optional<QMap<QString, QString>>& granted, platform::Date now) const;
    // A request for `names` went out at `now`.
    void asked(const QUuid& id, const QStringList& names, platform::Date now);
    // The owner answered: the `granted` names wait no more, and after a
    // refusal none does.
    void answered(const QUuid& id, const QStringList& granted, bool ok);

private:
    QHash<QUuid, platform::Date> asked_;
    QHash<QUuid, QSet<QString>> requested_;
};
