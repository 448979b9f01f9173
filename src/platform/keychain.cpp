#include "keychain.h"

#include "debug_log.h"

#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <qt6keychain/keychain.h>

namespace platform::Keychain {

namespace {

// ---- the test store

std::optional<QJsonObject> loadStore(bool* unreadable)
{
    *unreadable = false;
    QFile file(storeFile());
    if (!file.exists())
        return QJsonObject();
    if (!file.open(QIODevice::ReadOnly)) {
        *unreadable = true;
        return std::nullopt;
    }
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        *unreadable = true;
        return std::nullopt;
    }
    return doc.object();
}

bool saveStore(const QJsonObject& store)
{
    const QString path = storeFile();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Before any secret is written into the file.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(store).toJson(QJsonDocument::Compact));
    return file.commit();
}

// A store that cannot be read is kept aside for a person, never overwritten.
std::optional<QJsonObject> storeForChange()
{
    bool unreadable = false;
    auto store = loadStore(&unreadable);
    if (store)
        return store;
    const QString aside = storeFile() + QStringLiteral(".unreadable-")
        + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    if (!QFile::rename(storeFile(), aside))
        return std::nullopt;
    return QJsonObject();
}

// ---- the system keychain

// Runs one job to its end; the job reports through the event loop.
bool run(QKeychain::Job& job)
{
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    bool done = false;
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        done = true;
        loop.quit();
    });
    job.start();
    if (!done)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    return job.error() == QKeychain::NoError;
}

} // namespace

QString storeFile()
{
    const QByteArray home = qgetenv("KESTROVE_HOME");
    if (home.isEmpty())
        return QString();
    return QDir(QString::fromLocal8Bit(home)).filePath(QStringLiteral("keychain.json"));
}

std::optional<QByteArray> read(const QString& service)
{
    if (!storeFile().isEmpty()) {
        bool unreadable = false;
        const auto store = loadStore(&unreadable);
        if (!store || !store->value(service).isObject())
            return std::nullopt;
        const auto decoded
            = QByteArray::fromBase64Encoding(store->value(service).toObject().value("data").toString().toLatin1(),
                QByteArray::AbortOnBase64DecodingErrors);
        return decoded ? std::optional(decoded.decoded) : std::nullopt;
    }
    QKeychain::ReadPasswordJob job(service);
    job.setKey(service);
    if (!run(job)) {
        if (job.error() != QKeychain::EntryNotFound)
            debugLog(QStringLiteral("keychain read failed: %1").arg(job.errorString()));
        return std::nullopt;
    }
    return job.binaryData();
}

bool write(const QString& service, const QString& label, const QByteArray& secret)
{
    if (!storeFile().isEmpty()) {
        auto store = storeForChange();
        if (!store)
            return false;
        store->insert(service, QJsonObject { { "label", label }, { "data", QString::fromLatin1(secret.toBase64()) } });
        return saveStore(*store);
    }
    QKeychain::WritePasswordJob job(service);
    job.setKey(service);
    job.setBinaryData(secret);
    const bool ok = run(job);
    if (!ok)
        debugLog(QStringLiteral("keychain write failed: %1").arg(job.errorString()));
    return ok;
}

bool remove(const QString& service)
{
    if (!storeFile().isEmpty()) {
        if (!QFile::exists(storeFile()))
            return true;
        auto store = storeForChange();
        if (!store)
            return false;
        if (!store->contains(service))
            return true;
        store->remove(service);
        return saveStore(*store);
    }
    QKeychain::DeletePasswordJob job(service);
    job.setKey(service);
    return run(job) || job.error() == QKeychain::EntryNotFound;
}

} // namespace platform::Keychain
