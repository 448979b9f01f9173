/*
 * Turns user text, stored preferences and model state into the values the settings tabs show, and
 * carries out the changes they ask for. A port goes from text through parsePort and canApply to
 * the three steps of applyPort, which are passed in as functions so the rule does not depend on
 * the model. The cloud functions reduce accounts and transfers to plain structs, and the logo
 * functions keep the stored logo and the model's logo in step. Nothing is cached here: preferences
 * are read again on each call.
 */
#include "settings_rules.h"

#include "app/app_model.h"
#include "app/branding.h"
#include "cloud/cloud_account.h"
#include "model/format.h"
#include "model/prefs.h"
#include "platform/user_defaults.h"

namespace SettingsRules {

std::optional<quint16> parsePort(const QString& text)
{
    QStringView digits(text);
    bool negative = false;
    // Takes off one sign at most; a second one fails the digit test below.
    if (digits.startsWith(u'+'))
        digits = digits.mid(1);
    else if (digits.startsWith(u'-')) {
        digits = digits.mid(1);
        negative = true;
    }
    // Five digits are enough for 65535, and the limit keeps the sum at 99999 or less, so it can't
    // overflow. Leading zeros count: "00080" gives 80, but "000080" is refused.
    if (digits.isEmpty() || digits.size() > 5)
        return std::nullopt;
    uint value = 0;
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + uint(c.unicode() - u'0');
    }
    // "65536" is refused here, after passing the length test. "-0" gives 0, while "-1" gives none.
    if (value > 65535 || (negative && value != 0))
        return std::nullopt;
    return quint16(value);
}

bool canApply(const QString& text, quint16 current)
{
    const std::optional<quint16> port = parsePort(text);
    // Compares numbers, not text: with 1024 in use, "01024" or "+1024" is no change and can't be
    // applied.
    return port && *port >= lowestPort && *port != current;
}

PortSteps steps(AppModel& model)
{
    PortSteps s;
    // The returned functions hold a reference to the model, so they must not outlive it. The
    // mapper is looked up when the step runs, and without one the mapping step does nothing.
    s.store = [](quint16 port) { platform::UserDefaults::setValue(Prefs::portKey, int(port)); };
    s.listen = [&model] { model.startListening(0); };
    s.map = [&model](quint16 port) {
        if (PortMapper* mapper = model.portMapper())
            mapper->start(port);
    };
    return s;
}

bool applyPort(const QString& text, quint16 current, const PortSteps& steps)
{
    if (!canApply(text, current))
        return false;
    // The dereference relies on canApply having parsed the same text. Storing comes first because
    // the listen step is given no port number.
    const quint16 port = *parsePort(text);
    steps.store(port);
    steps.listen();
    steps.map(port);
    return true;
}

Status status(PortMapper::Reachability reachability)
{
    using R = PortMapper::Reachability;
    Status s;
    // Only these two states count as good; checking gets the warning symbol too, until a result
    // arrives.
    s.good = reachability == R::ready || reachability == R::confirmed;
    s.symbol = s.good ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("exclamationmark.triangle.fill");
    switch (reachability) {
    case R::checking:
        s.text = QStringLiteral("Checking your connection…");
        break;
    case R::ready:
        s.text = QStringLiteral("Ready — other computers can connect to this one directly");
        break;
    case R::confirmed:
        s.text = QStringLiteral("Working — a computer outside your network connected directly");
        break;
    case R::notOpened:
        s.text = QStringLiteral("Your router didn’t open Kestrove’s port");
        break;
    case R::doubleRouter:
        s.text = QStringLiteral("There are two routers between this computer and the internet");
        break;
    case R::providerShared:
        s.text = QStringLiteral("Your internet provider shares your internet address");
        break;
    case R::firewall:
        s.text = QStringLiteral("This computer’s firewall is blocking Kestrove");
        break;
    case R::offline:
        s.text = QStringLiteral("Not connected to the internet");
        break;
    }
    return s;
}

int keepDays()
{
    bool ok = false;
    // Read as 64 bits so that a huge stored number is capped before it is narrowed to int. A
    // stored 0 or unreadable text gives 15, 30 stays 30, and 400 gives 365.
    const qint64 stored = platform::UserDefaults::value(keepDaysKey).toLongLong(&ok);
    if (!ok || stored < minKeepDays)
        return defaultKeepDays;
    return int(std::min<qint64>(stored, maxKeepDays));
}

int clampKeepDays(int days)
{
    return std::clamp(days, minKeepDays, maxKeepDays);
}

void setKeepDays(int days, const std::function<void()>& republish)
{
    platform::UserDefaults::setValue(keepDaysKey, clampKeepDays(days));
    // Called after the store, so that whatever it runs can read the new value.
    if (republish)
        republish();
}

QString daysText(int days)
{
    return QString::number(days) + (days == 1 ? QStringLiteral(" day") : QStringLiteral(" days"));
}

OnCloud onCloud(const std::vector<OutgoingTransfer>& transfers)
{
    OnCloud on;
    for (const OutgoingTransfer& t : transfers) {
        const auto& copy = t.cloud;
        // A copy counts only with both an upload time and a manifest; an unset deleted flag means
        // not deleted.
        if (!copy || !copy->uploadedAt || !copy->manifest || copy->deleted.value_or(false) || copy->hosted())
            continue;
        ++on.packages;
        for (const FileEntry& f : t.files)
            on.bytes += f.size;
    }
    return on;
}

std::optional<QString> onCloudText(const OnCloud& on)
{
    if (on.packages < 1)
        return std::nullopt;
    return QString::number(on.packages) + (on.packages == 1 ? QStringLiteral(" package") : QStringLiteral(" packages"))
        + QStringLiteral(", ") + Format::byteCount(on.bytes);
}

CloudRow cloudRow(const CloudAccount& account)
{
    CloudRow row;
    row.title = name(account.provider());
    row.error = account.lastError();
    if (account.isConnected()) {
        row.kind = CloudRow::Kind::connected;
        // A missing address and an empty one both end up as "Connected", so a connected row is
        // never blank.
        row.text = account.email().value_or(QStringLiteral("Connected"));
        if (row.text.isEmpty())
            row.text = QStringLiteral("Connected");
        row.button = QStringLiteral("Disconnect");
    } else if (account.isAvailable()) {
        row.kind = CloudRow::Kind::available;
        row.signingIn = account.isSigningIn();
        row.button = row.signingIn ? QStringLiteral("Start Again") : QStringLiteral("Connect…");
    } else {
        row.kind = CloudRow::Kind::comingSoon;
        row.text = QStringLiteral("Coming soon");
    }
    return row;
}

QString logoButton(bool hasLogo)
{
    return hasLogo ? QStringLiteral("Change…") : QStringLiteral("Add Your Company Logo…");
}

std::optional<QString> useLogo(AppModel& model, const QString& path)
{
    // A problem returns before the model is touched, which leaves the logo on show as it was.
    if (const std::optional<QString> problem = Branding::setOwn(path))
        return problem;
    model.setLogo(Branding::own());
    return std::nullopt;
}

void removeLogo(AppModel& model)
{
    Branding::removeOwn();
    // Skips the model call when no logo is set there, while the stored one is removed either way.
    if (!model.logo().isNull())
        model.setLogo(QImage());
}

QString company()
{
    return platform::UserDefaults::string(companyKey).value_or(QString());
}

void setCompany(const QString& company)
{
    platform::UserDefaults::setValue(companyKey, company);
}

} // namespace SettingsRules
