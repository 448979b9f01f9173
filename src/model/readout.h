#pragma once

#include <QString>
#include <optional>

// The live speed and the bytes still to move of a transfer or synced folder,
// as an engine publishes it for the views.
struct Readout {
    // Bytes per second; none while the speed is unknown.
    std::optional<double> rate;
    qint64 remaining = 0;

    // "12 MB/s  ·  3m 20s left"; the speed alone at 1 byte per second or less;
    // none without a rate.
    std::optional<QString> text() const;

    friend bool operator==(const Readout&, const Readout&) = default;
};
