/*
 * Turns a transfer record and the gathered addresses into the payload a receiver's link carries.
 * build() copies the fields over and asks cloudInfo() whether the cloud copy may be offered; the
 * keep time comes from the stored setting. Apart from that setting, the result depends only on the
 * arguments, with the time passed in.
 */
#include "link_payload_builder.h"

#include "model/outgoing_transfer.h"
#include "platform/user_defaults.h"

namespace LinkPayloadBuilder {

namespace {
constexpr double kDay = 86'400;
constexpr qint64 kDefaultKeepDays = 15;
} // namespace

qint64 storedKeepDays()
{
    bool ok = false;
    const qint64 days = platform::UserDefaults::value(QStringLiteral("kestrove.cloudKeepDays")).toLongLong(&ok);
    // A value that is no integer gives 0 as well, which cloudInfo() takes as the default.
    return ok ? days : 0;
}

std::optional<CloudInfo> cloudInfo(const CloudCopy& copy, platform::Date now, qint64 keepDaysSetting)
{
    if (!copy.uploadedAt || !copy.manifest || copy.deleted.value_or(false))
        return std::nullopt;
    if (copy.hostedBy) {
        // The receiver's own cloud keeps it; whether it is still there is
        // for the receiver to find out.
        const double keep = copy.hostDays ? double(*copy.hostDays) * kDay : double(kDefaultKeepDays) * kDay;
        return CloudInfo { rawValue(copy.provider), *copy.manifest, copy.uploadedAt->adding(keep).seconds,
            copy.pieceSize, true };
    }
    // Uploaded at second 1,000,000 with 0 days set, the copy ends at 1,000,000 + 15 × 86,400 =
    // 2,296,000; at that very second it is no longer offered.
    const qint64 days = keepDaysSetting >= 1 ? keepDaysSetting : kDefaultKeepDays;
    const platform::Date expiry = copy.uploadedAt->adding(double(days) * kDay);
    if (!(expiry > now))
        return std::nullopt;
    return CloudInfo { rawValue(copy.provider), *copy.manifest, expiry.seconds, copy.pieceSize, std::nullopt };
}

LinkPayload build(const OutgoingTransfer& transfer, const Reach& reach, platform::Date now)
{
    LinkPayload p;
    p.t = transfer.id;
    p.s = transfer.secret;
    p.h = reach.hosts;
    p.p = reach.port;
    p.q = reach.publicPort;
    p.u = reach.uid;
    p.d = reach.installID;
    p.n = transfer.fromName;
    if (!transfer.company.isEmpty())
        p.c = transfer.company;
    p.j = transfer.project;
    p.b = transfer.totalBytes();
    p.f = qint64(transfer.files.size());
    if (transfer.cloud)
        p.o = cloudInfo(*transfer.cloud, now, storedKeepDays());
    return p;
}

} // namespace LinkPayloadBuilder
