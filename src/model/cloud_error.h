#pragma once

#include "platform/kestrove_error.h"

// The error of the cloud layer: one sentence for the user, and two flags that
// callers act on: `gone` (the object, folder, session or slot no longer exists
// at the provider) and `full` (the account has no room for what was asked).
class CloudError : public KestroveError {
public:
    explicit CloudError(const QString& message, bool gone = false, bool full = false)
        : KestroveError(message)
        , gone(gone)
        , full(full)
    {
    }

    bool gone;
    bool full;
};
