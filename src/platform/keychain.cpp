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
#include <QTimer>
#include <memory>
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

// The longest a job may keep start-up waiting: enough for a person to unlock
// the keyring at a prompt, short of hanging for good on a prompt nobody sees.
constexpr int answerBoundMs = 120'000;

enum class Outcome { ok, failed, unanswered };

// Runs one job to its end, or until the bound passes. An unanswered job is
// left to delete itself whenever it ends; the caller must drop it.
Outcome run(QKeychain::Job& job, const QString& what)
{
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    bool done = false;
    QEventLoop loop;
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        done = true;
        loop.quit();
    });
    startupStep(QStringLiteral("keychain: ") + what + QStringLiteral(": asking"));
    job.start();
    if (!done) {
        bound.start(answerBoundMs);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (!done) {
        QObject::disconnect(&job, nullptr, &loop, nullptr);
        job.setAutoDelete(true);
        debugLog(
            QStringLiteral("keychain: %1: no answer in %2 s, going on without it").arg(what).arg(answerBoundMs / 1000));
        return Outcome::unanswered;
    }
    startupStep(QStringLiteral("keychain: ") + what + QStringLiteral(": answered"));
    return job.error() == QKeychain::NoError ? Outcome::ok : Outcome::failed;
}

// The self-test moves files to itself and needs no account: it never asks
// the session's keychain, which may hold it up (a locked keyring prompts).
bool systemKeychainOff()
{
    return qEnvironmentVariableIsSet("KESTROVE_SELFTEST");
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
    if (systemKeychainOff())
        return std::nullopt;
    auto job = std::make_unique<QKeychain::ReadPasswordJob>(service);
    job->setKey(service);
    switch (run(*job, QStringLiteral("read ") + service)) {
    case Outcome::ok:
        return job->binaryData();
    case Outcome::failed:
        if (job->error() != QKeychain::EntryNotFound)
            debugLog(QStringLiteral("keychain read failed: %1").arg(job->errorString()));
        return std::nullopt;
    case Outcome::unanswered:
        job.release();
        return std::nullopt;
    }
    return std::nullopt;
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
    if (systemKeychainOff())
        return false;
    auto job = std::make_unique<QKeychain::WritePasswordJob>(service);
    job->setKey(service);
    job->setBinaryData(secret);
    switch (run(*job, QStringLiteral("write ") + service)) {
    case Outcome::ok:
        return true;
    case Outcome::failed:
        debugLog(QStringLiteral("keychain write failed: %1").arg(job->errorString()));
        return false;
    case Outcome::unanswered:
        job.release();
        return false;
    }
    return false;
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
    if (systemKeychainOff())
        return false;
    auto job = std::make_unique<QKeychain::DeletePasswordJob>(service);
    job->setKey(service);
    switch (run(*job, QStringLiteral("remove ") + service)) {
    case Outcome::ok:
        return true;
    case Outcome::failed:
        return job->error() == QKeychain::EntryNotFound;
    case Outcome::unanswered:
        job.release();
        return false;
    }
    return false;
}

} // namespace platform::Keychain
