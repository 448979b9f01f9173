#include "keychain.h"

#include "config.h"
#include "debug_log.h"
#include "main_thread.h"

#include <QCoro/QCoroSignal>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <chrono>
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
QCoro::Task<Outcome> run(QKeychain::Job* job, QString what)
{
    Q_ASSERT(onMainThread());
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    // Connected before the start: a job may end inside start().
    auto done = std::make_shared<bool>(false);
    QObject::connect(job, &QKeychain::Job::finished, job, [done] { *done = true; });
    startupStep(QStringLiteral("keychain: ") + what + QStringLiteral(": asking"));
    job->start();
    if (!*done)
        co_await qCoro(job, &QKeychain::Job::finished, std::chrono::milliseconds(answerBoundMs));
    if (!*done) {
        job->setAutoDelete(true);
        debugLog(
            QStringLiteral("keychain: %1: no answer in %2 s, going on without it").arg(what).arg(answerBoundMs / 1000));
        co_return Outcome::unanswered;
    }
    startupStep(QStringLiteral("keychain: ") + what + QStringLiteral(": answered"));
    co_return job->error() == QKeychain::NoError ? Outcome::ok : Outcome::failed;
}

// The self-test moves files to itself and needs no account: it never asks
// the session's keychain, which may hold it up (a locked keyring prompts).
bool systemKeychainOff()
{
    return Config::current()->selfTest.has_value();
}

} // namespace

QString storeFile()
{
    const auto home = Config::given(Config::current()->home);
    if (!home)
        return QString();
    return QDir(*home).filePath(QStringLiteral("keychain.json"));
}

QCoro::Task<std::optional<QByteArray>> read(QString service)
{
    if (!storeFile().isEmpty()) {
        bool unreadable = false;
        const auto store = loadStore(&unreadable);
        if (!store || !store->value(service).isObject())
            co_return std::nullopt;
        const auto decoded
            = QByteArray::fromBase64Encoding(store->value(service).toObject().value("data").toString().toLatin1(),
                QByteArray::AbortOnBase64DecodingErrors);
        co_return decoded ? std::optional(decoded.decoded) : std::nullopt;
    }
    if (systemKeychainOff())
        co_return std::nullopt;
    auto job = std::make_unique<QKeychain::ReadPasswordJob>(service);
    job->setKey(service);
    switch (co_await run(job.get(), QStringLiteral("read ") + service)) {
    case Outcome::ok:
        co_return job->binaryData();
    case Outcome::failed:
        if (job->error() != QKeychain::EntryNotFound)
            debugLog(QStringLiteral("keychain read failed: %1").arg(job->errorString()));
        co_return std::nullopt;
    case Outcome::unanswered:
        job.release();
        co_return std::nullopt;
    }
    co_return std::nullopt;
}

QCoro::Task<bool> write(QString service, QString label, QByteArray secret)
{
    if (!storeFile().isEmpty()) {
        auto store = storeForChange();
        if (!store)
            co_return false;
        store->insert(service, QJsonObject { { "label", label }, { "data", QString::fromLatin1(secret.toBase64()) } });
        co_return saveStore(*store);
    }
    if (systemKeychainOff())
        co_return false;
    auto job = std::make_unique<QKeychain::WritePasswordJob>(service);
    job->setKey(service);
    job->setBinaryData(secret);
    switch (co_await run(job.get(), QStringLiteral("write ") + service)) {
    case Outcome::ok:
        co_return true;
    case Outcome::failed:
        debugLog(QStringLiteral("keychain write failed: %1").arg(job->errorString()));
        co_return false;
    case Outcome::unanswered:
        job.release();
        co_return false;
    }
    co_return false;
}

QCoro::Task<bool> remove(QString service)
{
    if (!storeFile().isEmpty()) {
        if (!QFile::exists(storeFile()))
            co_return true;
        auto store = storeForChange();
        if (!store)
            co_return false;
        if (!store->contains(service))
            co_return true;
        store->remove(service);
        co_return saveStore(*store);
    }
    if (systemKeychainOff())
        co_return false;
    auto job = std::make_unique<QKeychain::DeletePasswordJob>(service);
    job->setKey(service);
    switch (co_await run(job.get(), QStringLiteral("remove ") + service)) {
    case Outcome::ok:
        co_return true;
    case Outcome::failed:
        co_return job->error() == QKeychain::EntryNotFound;
    case Outcome::unanswered:
        job.release();
        co_return false;
    }
    co_return false;
}

} // namespace platform::Keychain
