/*
 * Answers each setting from the first source that has it: the configuration, then the stored user
 * defaults, then a built-in value. The port has one more source, pickedPort, which the listener's
 * owner sets through setPickedPort and port() reads only while systemPicksPort() holds.
 */
#include "prefs.h"

#include "platform/config.h"
#include "platform/user_defaults.h"
#include "platform/wire_json.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <atomic>

namespace Prefs {

namespace {
// Only the standard 36-character form counts; a line end after it does not.
std::optional<QUuid> standardUuid(const QString& text)
{
    return wirejson::toUuid(QJsonValue(text));
}

// Atomic because it may be set from any thread; relaxed order is enough, as no other data depends
// on it.
std::atomic<quint16> pickedPort { 0 };

// A valid port given by the configuration, if any.
std::optional<quint16> portFromEnvironment()
{
    const QString env = platform::Config::current()->port.value_or(QString());
    if (env.isEmpty())
        return std::nullopt;
    // Only digits pass, so a sign or a space makes the whole value count as not given.
    for (QChar c : env)
        if (c < u'0' || c > u'9')
            return std::nullopt;
    bool ok = false;
    const qulonglong v = env.toULongLong(&ok, 10);
    // "65536" gives none, while "0" is a valid answer that systemPicksPort() relies on.
    if (!ok || v > 65535)
        return std::nullopt;
    return quint16(v);
}
} // namespace

std::optional<QString> home()
{
    return platform::Config::given(platform::Config::current()->home);
}

bool selfTest()
{
    return platform::Config::current()->selfTest.has_value();
}

QUuid installID()
{
    // With a home folder the id lives in a file there, and the user defaults are not consulted. A
    // missing or malformed file leads to a new id.
    if (const auto h = home()) {
        const QString path = QDir(*h).filePath(QStringLiteral("install-id"));
        QFile f(path);
        if (f.open(QIODevice::ReadOnly))
            if (const auto id = standardUuid(QString::fromUtf8(f.readAll())))
                return *id;
        const QUuid id = QUuid::createUuid();
        QDir().mkpath(*h);
        // QSaveFile replaces the file only at commit, so an interrupted write leaves no
        // half-written id.
        QSaveFile out(path);
        if (out.open(QIODevice::WriteOnly)) {
            out.write(wirejson::uuidText(id).toUtf8());
            out.commit();
        }
        return id;
    }
    if (const auto stored = platform::UserDefaults::string(installIDKey))
        if (const auto id = standardUuid(*stored))
            return *id;
    const QUuid id = QUuid::createUuid();
    platform::UserDefaults::setValue(installIDKey, wirejson::uuidText(id));
    return id;
}

bool systemPicksPort()
{
    const std::optional<quint16> given = portFromEnvironment();
    // A given number wins even in the self-test: 9000 yields false, 0 yields true.
    return given ? *given == 0 : selfTest();
}

void setPickedPort(quint16 port)
{
    pickedPort.store(port, std::memory_order_relaxed);
}

quint16 port()
{
    // Must come first: it takes the given 0, so the number returned below is 1 to 65535.
    if (systemPicksPort())
        return pickedPort.load(std::memory_order_relaxed);
    if (const std::optional<quint16> given = portFromEnvironment())
        return *given;
    bool ok = false;
    qint64 stored = platform::UserDefaults::value(portKey).toLongLong(&ok);
    if (!ok)
        stored = 0;
    // Unset, non-numeric, zero and negative values all end here; 70000 is cut to 65535 below.
    if (stored <= 0)
        return defaultPort;
    if (stored > 65535)
        return 65535;
    return quint16(stored);
}

QString receiveFolder()
{
    if (const auto stored = platform::UserDefaults::string(receiveFolderKey))
        return *stored;
    return QDir(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation))
        .filePath(QStringLiteral("Kestrove"));
}

} // namespace Prefs
