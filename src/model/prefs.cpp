#include "prefs.h"

#include "platform/user_defaults.h"
#include "platform/wire_json.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Prefs {

namespace {
// Only the standard 36-character form counts; a line end after it does not.
std::optional<QUuid> standardUuid(const QString& text)
{
    return wirejson::toUuid(QJsonValue(text));
}

// A port the system has free now, for the whole process: the self-test talks
// only to itself, and the stored port may be held by the running application.
quint16 freePortOnce()
{
    static const quint16 port = [] {
        quint16 found = 0;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return found;
        sockaddr_in a {};
        a.sin_family = AF_INET;
        socklen_t length = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
            && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
            found = ntohs(a.sin_port);
        ::close(fd);
        return found;
    }();
    return port;
}
} // namespace

std::optional<QString> home()
{
    const QString h = qEnvironmentVariable("KESTROVE_HOME");
    if (h.isEmpty())
        return std::nullopt;
    return h;
}

bool selfTest()
{
    return qEnvironmentVariableIsSet("KESTROVE_SELFTEST");
}

QUuid installID()
{
    if (const auto h = home()) {
        const QString path = QDir(*h).filePath(QStringLiteral("install-id"));
        QFile f(path);
        if (f.open(QIODevice::ReadOnly))
            if (const auto id = standardUuid(QString::fromUtf8(f.readAll())))
                return *id;
        const QUuid id = QUuid::createUuid();
        QDir().mkpath(*h);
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

quint16 port()
{
    const QString env = qEnvironmentVariable("KESTROVE_PORT");
    if (!env.isEmpty()) {
        bool digitsOnly = true;
        for (QChar c : env)
            digitsOnly = digitsOnly && c >= u'0' && c <= u'9';
        bool ok = false;
        const qulonglong v = env.toULongLong(&ok, 10);
        if (digitsOnly && ok && v <= 65535)
            return quint16(v);
    }
    if (selfTest())
        if (const quint16 free = freePortOnce())
            return free;
    bool ok = false;
    qint64 stored = platform::UserDefaults::value(portKey).toLongLong(&ok);
    if (!ok)
        stored = 0;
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
