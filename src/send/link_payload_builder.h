#pragma once

#include "model/cloud_copy.h"
#include "model/cloud_info.h"
#include "model/link_payload.h"
#include "platform/clock.h"

#include <QString>
#include <QStringList>
#include <QUuid>
#include <optional>

struct OutgoingTransfer;

// Builds the payload of an outgoing transfer from the record and this
// computer's current reachability. Pure: the sending engine gathers the
// inputs (addresses, ports, account, install id) on the main thread.
namespace LinkPayloadBuilder {

struct Reach {
    // Addresses receivers should try, best first.
    QStringList hosts;
    // The listening port.
    quint16 port = 0;
    // The port opened on the router, when there is one.
    std::optional<quint16> publicPort;
    // The account's user id; absent only without the central model.
    std::optional<QString> uid;
    std::optional<QUuid> installID;
};

LinkPayload build(const OutgoingTransfer& transfer, const Reach& reach, platform::Date now);

// What a receiver needs to fetch the copy from the cloud, while it may:
// a copy hosted in the receiver's cloud is described whenever it is complete;
// an own copy only until its keep days (`keepDaysSetting`, 15 when below 1)
// are over.
std::optional<CloudInfo> cloudInfo(const CloudCopy& copy, platform::Date now, qint64 keepDaysSetting);

// The stored "kestrove.cloudKeepDays"; 0 when missing.
qint64 storedKeepDays();

} // namespace LinkPayloadBuilder
