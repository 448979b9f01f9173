#pragma once

#include "model/incoming_transfer.h"

#include <QLocale>
#include <QString>
#include <QTimeZone>

// The receipt "Transfer Info.txt" that every finished transfer leaves in its
// folder: who sent what, when, and which files were left out. Pure text
// building; any thread.
struct TransferReceipt {
    static inline const QString fileName = QStringLiteral("Transfer Info.txt");

    // The receipt of a finished transfer; `receiverName` is the user's display
    // name, `computer` this computer's name. Dates in `locale` and `zone`.
    static QString text(const IncomingTransfer& transfer, const QString& receiverName, const QString& computer,
        const QLocale& locale = QLocale(), const QTimeZone& zone = QTimeZone::systemTimeZone());

    // This computer's name as users see it; "this computer" when there is none.
    static QString computerName();
};
