#include "test_cloud.h"

#include "cloud/cloud_prefs.h"
#include "platform/config.h"

#include <QDir>
#include <QFileInfo>
#include <mutex>

namespace {

// Links followed before a path counts as a loop.
constexpr int linkLimit = 40;

// The absolute path with every link resolved and ".." taken the way the
// system takes it (after the link before it); none for a loop of links or a
// relative path.
std::optional<QString> resolved(const QString& path)
{
    if (!QDir::isAbsolutePath(path))
        return std::nullopt;
    QStringList pending = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString done = QStringLiteral("/");
    int links = 0;
    while (!pending.isEmpty()) {
        const QString part = pending.takeFirst();
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            done = QFileInfo(done).path();
            continue;
        }
        const QString next = QDir(done).filePath(part);
        const QFileInfo info(next);
        if (!info.isSymLink()) {
            done = next;
            continue;
        }
        if (++links > linkLimit)
            return std::nullopt;
        const QString target = info.symLinkTarget();
        if (target.isEmpty())
            return std::nullopt;
        // The link's target stands in for it; its parts are walked again.
        QStringList parts = target.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        pending = parts + pending;
        done = QStringLiteral("/");
    }
    return done;
}

} // namespace

std::optional<QString> TestCloud::inside(const QString& path, const QString& root)
{
    if (root.isEmpty() || !QFileInfo(root).isDir())
        return std::nullopt;
    const auto base = resolved(QFileInfo(root).absoluteFilePath());
    const auto full = resolved(path);
    if (!base || !full)
        return std::nullopt;
    if (*full == *base || full->startsWith(*base == QLatin1String("/") ? *base : *base + QLatin1Char('/')))
        return full;
    return std::nullopt;
}

std::optional<QString> TestCloud::inside(const QString& path)
{
    const auto& root = CloudPrefs::testDir();
    if (!root)
        return std::nullopt;
    return inside(path, *root);
}

bool TestCloud::held(const QString& name)
{
    const QString folder = platform::Config::current()->cloudTestHold.value_or(QString());
    if (folder.isEmpty() || name.isEmpty() || name.contains(QLatin1Char('/')))
        return false;
    return QFileInfo::exists(QDir(folder).filePath(name));
}

namespace {
std::mutex observerLock;
TestCloud::ReadObserver& observer()
{
    static TestCloud::ReadObserver o;
    return o;
}
} // namespace

void TestCloud::setReadObserver(ReadObserver o)
{
    std::lock_guard lock(observerLock);
    observer() = std::move(o);
}

void TestCloud::noteRead(const QString& name, qint64 offset)
{
    ReadObserver o;
    {
        std::lock_guard lock(observerLock);
        o = observer();
    }
    if (o)
        o(name, offset);
}
