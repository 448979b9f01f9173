#pragma once

#include "model/cloud_provider.h"
#include "model/outgoing_transfer.h"
#include "net/port_mapper.h"

#include <QString>
#include <functional>
#include <optional>
#include <vector>

class AppModel;
class CloudAccount;

// What the settings tabs decide, apart from drawing them. Main thread.
namespace SettingsRules {

// ---- Connection

// A 16-bit unsigned decimal number: digits only (no spaces), optionally
// after one "+"; "-" only before a zero value. None for anything else.
std::optional<quint16> parsePort(const QString& text);
// The lowest port the application listens on: below it a port needs
// privileges the application never has.
inline constexpr quint16 lowestPort = 1024;
// "Apply" is enabled only for a port that applying would take.
bool canApply(const QString& text, quint16 current);

// What applying a port does, in this order: store it, listen on it again,
// move the router mapping to it.
struct PortSteps {
    std::function<void(quint16)> store;
    std::function<void()> listen;
    std::function<void(quint16)> map;
};
// The steps over the real model: "kestrove.port", the model's listener and
// its port mapper.
PortSteps steps(AppModel& model);
// The port rule of "Apply" and of leaving the tab: true when it applied.
bool applyPort(const QString& text, quint16 current, const PortSteps& steps);

struct Status {
    QString text;
    QString symbol;
    bool good = false; // green, else orange
};
Status status(PortMapper::Reachability reachability);

// ---- Cloud

inline constexpr int minKeepDays = 1, maxKeepDays = 365, defaultKeepDays = 15;
inline const QString keepDaysKey = QStringLiteral("kestrove.cloudKeepDays");
// The stored value as the tab starts from it: 15 when below 1 or absent.
int keepDays();
int clampKeepDays(int days);
// Stores the clamped value and has the links of packages on the cloud
// published again with it.
void setKeepDays(int days, const std::function<void()>& republish);
// "1 day", "15 days".
QString daysText(int days);

// "On your cloud now": this computer's own uploaded, undeleted copies; a
// package uploaded into someone else's cloud through their link is theirs.
struct OnCloud {
    int packages = 0;
    qint64 bytes = 0;
};
OnCloud onCloud(const std::vector<OutgoingTransfer>& transfers);
// "1 package, 2.9 KB"; none when nothing is on the cloud.
std::optional<QString> onCloudText(const OnCloud& on);

// One provider's row.
struct CloudRow {
    enum class Kind { connected, available, comingSoon };
    Kind kind = Kind::comingSoon;
    QString title; // "Google Drive"
    QString text; // connected: the address or "Connected"
    bool signingIn = false;
    QString button; // "Disconnect", "Connect…", "Start Again", or empty
    std::optional<QString> error;
};
CloudRow cloudRow(const CloudAccount& account);

// ---- Logo

// "Change…" with a logo, "Add Your Company Logo…" without.
QString logoButton(bool hasLogo);
// Makes the picture at `path` the own logo and shows it: none on success,
// else the reason, with the old logo kept.
std::optional<QString> useLogo(AppModel& model, const QString& path);
void removeLogo(AppModel& model);

// ---- Account

inline const QString companyKey = QStringLiteral("kestrove.company");
QString company();
void setCompany(const QString& company);

} // namespace SettingsRules
