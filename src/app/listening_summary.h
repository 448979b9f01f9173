#pragma once

#include "platform/clock.h"

#include <QString>
#include <optional>

// The header line of the tray panel: what the application listens for.
struct ListeningSummary {
    bool verified = false;
    std::optional<platform::Date> syncPausedUntil;
    int syncFolders = 0;
    int receivingLinks = 0;
    int waitingForSender = 0;

    QString text(platform::Date now) const;

    // The end of a sync pause: the short time, with the short date in front
    // unless it is today.
    static QString pauseTime(platform::Date until, platform::Date now);
};
