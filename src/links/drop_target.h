#pragma once

#include "model/link_payload.h"

#include <QString>
#include <optional>

// Someone else's receiving link opened on this computer: the next new
// transfer is delivered into it. Held by the central model, never saved.
struct DropTarget {
    // The link's decoded code: the owner's box id, secret, addresses, name,
    // the project of a project link and the kind "drop" or "dropProject".
    LinkPayload payload;
    // The link id it was opened by, when it was opened from one.
    std::optional<QString> linkID;

    friend bool operator==(const DropTarget&, const DropTarget&) = default;
};
