#pragma once

#include "platform/kestrove_error.h"

// The error of the cloud layer: one sentence for the user, and the kind that
// callers act on.
class CloudError : public KestroveError {
public:
    enum class Kind {
        // Anything else: another try may get over it.
        other,
        // The object, folder, session or slot no longer exists at the
        // provider: trying the same request again is useless.
        gone,
        // The account has no room for what was asked.
        full,
    };

    explicit CloudError(const QString& message, Kind kind = Kind::other)
        : KestroveError(message)
        , kind(kind)
    {
    }

    bool gone() const { return kind == Kind::gone; }
    bool full() const { return kind == Kind::full; }

    Kind kind;
};
