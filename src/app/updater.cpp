/*
 * Checks the site for a newer build, asks the user and replaces the installation. check() starts
 * one run: it fetches version.json, compares builds and hands a newer one to offer(), which starts
 * install() or remembers the refusal. install() downloads the archive, verifies its signature,
 * unpacks it and starts a detached shell that waits for this process to end before it swaps the
 * folders. That order matters: nothing is unpacked before the signature holds, and the application
 * quits only once the shell is running. setup() supplies the executable, process id, key and
 * temporary folder.
 */
#include "updater.h"

#include "app/app_face.h"
#include "app/update_key.h"
#include "platform/archive.h"
#include "platform/config.h"
#include "platform/debug_log.h"
#include "platform/ed25519.h"
#include "platform/numeric_order.h"
#include "platform/user_defaults.h"
#include "service/cloud.h"
#include "service/links.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QCoroNetworkReply>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QUuid>
#include <unistd.h>

namespace Updater {

namespace {

// Set by check() and cleared when runCheck() ends, so calls that arrive in between are dropped.
bool checkingNow = false;

// Holds the build the user declined; only quiet checks respect it.
const QString skippedBuildKey = QStringLiteral("kestrove.skippedBuild");
const QString archiveName = QStringLiteral("Kestrove.tar.gz");
// The archive holds the installation tree as `cmake --install` lays it out.
const QString treeInArchive = QStringLiteral("lib/kestrove");

// These limit the time without progress, not the whole transfer: a slow but steady download may
// take longer than 120 seconds.
constexpr int feedTimeoutMs = 30'000;
constexpr int downloadTimeoutMs = 120'000;
// Bounds what an address can make us write to disk before the signature is
// checked; an installation is a few tens of megabytes.
constexpr qint64 maxArchiveBytes = 1LL << 30;
// 65,536 bytes, used for the version feed, the signature and the local build.json.
constexpr qint64 maxSmallBytes = 64 * 1024;

// The reply is released through the event loop, because deleting it directly could destroy it
// while it is still delivering a signal.
struct LaterDeleter {
    void operator()(QNetworkReply* r) const
    {
        if (r)
            r->deleteLater();
    }
};
using Reply = std::unique_ptr<QNetworkReply, LaterDeleter>;

// The name is appended directly, so site() has to end in a slash. The seconds in the query change
// the address over time, so a cache on the way that goes by the full address finds no older
// answer.
QUrl address(const QString& name)
{
    return QUrl(
        site() + name + QStringLiteral("?t=") + QString::number(QDateTime::currentSecsSinceEpoch()), QUrl::StrictMode);
}

QNetworkRequest request(const QUrl& url, int timeoutMs)
{
    QNetworkRequest req(url);
    req.setTransferTimeout(timeoutMs);
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // Tells the host which build asks, as any web client does.
    req.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Kestrove/%1").arg(currentBuild()));
    return req;
}

// A missing attribute converts to 0, so 0 means that no HTTP answer arrived. Callers use this to
// tell network trouble from a refusal by the host.
int statusOf(const QNetworkReply& reply)
{
    return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// A failed installation: its sentence for the alert.
struct InstallFailure {
    QString message;
};

const QString notSignedLikeThis = QStringLiteral("The new version isn’t signed like this one, so it wasn’t installed.");

void reportCheckFailure(App& app, bool quiet)
{
    if (quiet)
        return;
    app.face().alert(AppFace::Alert::failure, QStringLiteral("Couldn’t check for updates"),
        QStringLiteral("Is this computer online? You can also download the latest version from %1.").arg(site()));
}

// There is no quiet form, since installing starts only after the user agreed. The message must be
// a full sentence because another one follows it.
void reportInstallFailure(App& app, const QString& message)
{
    debugLog(QStringLiteral("update not installed: %1").arg(message));
    app.face().alert(AppFace::Alert::failure, QStringLiteral("Couldn’t install the update"),
        QStringLiteral("%1 You can download it from %2.").arg(message, site()));
}

// Small bodies (the signature) are read whole, within a bound.
QCoro::Task<std::optional<QByteArray>> fetchSmall(QUrl url)
{
    Reply reply(Cloud::network().get(request(url, feedTimeoutMs)));
    QByteArray body;
    bool tooBig = false;
    // The buffer and the flag live in the coroutine's frame, so the references hold across the
    // wait. The flag is set before abort(), which may emit signals at once.
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), [r = reply.get(), &body, &tooBig] {
        body += r->readAll();
        if (body.size() > maxSmallBytes && !tooBig) {
            tooBig = true;
            r->abort();
        }
    });
    co_await qCoro(reply.get()).waitForFinished();
    // Only a request without any HTTP answer throws. A 404 or an oversized body gives nullopt,
    // which install() reports as a missing signature.
    if (reply->error() != QNetworkReply::NoError && statusOf(*reply) == 0)
        throw InstallFailure { reply->errorString() };
    body += reply->readAll();
    if (tooBig || statusOf(*reply) != 200)
        co_return std::nullopt;
    co_return body;
}

// Streams the body to the file as it arrives instead of holding it in memory. Failures are thrown
// as InstallFailure and reach the handler in install() through co_await.
QCoro::Task<> download(QUrl url, QString path)
{
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw InstallFailure { file->errorString() };
    Reply reply(Cloud::network().get(request(url, downloadTimeoutMs)));
    auto written = std::make_shared<qint64>(0);
    auto writeFailed = std::make_shared<bool>(false);
    QObject::connect(
        reply.get(), &QNetworkReply::readyRead, reply.get(), [r = reply.get(), file, written, writeFailed] {
            // The data is read even after a failure, which empties the reply's buffer, but it is
            // then discarded.
            const QByteArray chunk = r->readAll();
            if (*writeFailed)
                return;
            *written += chunk.size();
            if (*written > maxArchiveBytes || file->write(chunk) != chunk.size()) {
                *writeFailed = true;
                r->abort();
            }
        });
    co_await qCoro(reply.get()).waitForFinished();
    const int status = statusOf(*reply);
    // The network's own error text is used only when no HTTP answer came. A failed write is left
    // for the test further down, because the abort it causes also shows up as a network error.
    if (status == 0 && reply->error() != QNetworkReply::NoError && !*writeFailed)
        throw InstallFailure { reply->errorString() };
    if (status != 200)
        throw InstallFailure { QStringLiteral("The download didn’t come through.") };
    const QByteArray rest = reply->readAll();
    // After a failed write the remaining bytes are not written. Flushing here brings out errors,
    // such as a full disk, that buffering would otherwise hide until the file closes.
    if (*writeFailed || file->write(rest) != rest.size() || !file->flush())
        throw InstallFailure { *writeFailed && *written > maxArchiveBytes
                ? QStringLiteral("The download didn’t come through.")
                : file->errorString() };
    file->close();
}

// Steps that fail throw InstallFailure, and the one handler at the end logs it and tells the user.
// Until the shell runs, the existing installation is left untouched.
QCoro::Task<> install(App& app)
{
    const QString executable = setup().executable;
    const std::optional<QString> installation = installationOf(executable);
    // Renaming the installation changes its parent folder, so both must be writable. If not, the
    // user is sent to the site instead.
    if (!installation || !QFileInfo(QFileInfo(*installation).absolutePath()).isWritable()
        || !QFileInfo(*installation).isWritable()) {
        debugLog(QStringLiteral("update: not an installation this user can replace, opening the site"));
        app.face().openSite(QUrl(site()));
        co_return;
    }
    try {
        // Two copies without a key do not make a match: without one nothing
        // can be verified, so nothing is installed.
        const std::optional<QByteArray> key = setup().key;
        if (!key)
            throw InstallFailure { notSignedLikeThis };

        // The random name gives each attempt its own folder, so leftovers of an earlier one cannot
        // mix in.
        const QString work
            = QDir(setup().temporaryFolder)
                  .filePath(QStringLiteral("kestrove-update-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
        if (!QDir().mkpath(work))
            throw InstallFailure { QStringLiteral("The folder “%1” couldn’t be created.").arg(work) };

        const QUrl archiveUrl = address(archiveName);
        const QUrl signatureUrl = address(archiveName + QStringLiteral(".sig"));
        if (!archiveUrl.isValid() || !signatureUrl.isValid())
            co_return;
        const QString archive = QDir(work).filePath(archiveName);
        co_await download(archiveUrl, archive);

        // Nothing of the archive is looked at before its signature holds.
        const std::optional<QByteArray> signatureBody = co_await fetchSmall(signatureUrl);
        const auto signature = signatureBody ? platform::Ed25519::Detached::fromJson(*signatureBody)
                                             : std::optional<platform::Ed25519::Detached>();
        // The fingerprint only states which key the signature claims to be from and picks the
        // clearer message; the proof is verifyFile() below.
        if (!signature || signature->team != platform::Ed25519::fingerprint(*key))
            throw InstallFailure { notSignedLikeThis };
        if (!platform::Ed25519::verifyFile(*key, archive, signature->signature))
            throw InstallFailure { QStringLiteral("Signature check failed.") };

        const QString unpacked = QDir(work).filePath(QStringLiteral("unpacked"));
        if (!QDir().mkpath(unpacked))
            throw InstallFailure { QStringLiteral("The folder “%1” couldn’t be created.").arg(unpacked) };
        if (const auto problem = platform::Archive::unpackFile(archive, unpacked)) {
            debugLog(QStringLiteral("update archive refused at entry \"%1\" (kind %2)")
                         .arg(problem->entry)
                         .arg(int(problem->kind)));
            throw InstallFailure { QStringLiteral("Unpacking failed.") };
        }
        const QString fresh = QDir(unpacked).filePath(treeInArchive);
        const QFileInfo freshExecutable(QDir(fresh).filePath(QStringLiteral("bin/kestrove")));
        // isFile() follows links, so a symbolic link needs its own test.
        if (!freshExecutable.isFile() || freshExecutable.isSymLink() || !freshExecutable.isExecutable())
            throw InstallFailure { QStringLiteral("The download didn’t contain Kestrove.") };

        // Saved before the shell starts, since this process is about to end.
        app.save();

        const bool testHome = platform::Config::current()->home.has_value();
        // With "sh -c", the first argument after the script becomes $0, so swapArguments() begins
        // with a name and the process id lands in $1.
        QStringList arguments { QStringLiteral("-c"), swapScript() };
        arguments += swapArguments(*installation, fresh, testHome);
        if (!QProcess::startDetached(QStringLiteral("/bin/sh"), arguments))
            throw InstallFailure { QStringLiteral("The shell couldn’t be started.") };
    } catch (const InstallFailure& failure) {
        reportInstallFailure(app, failure.message);
        co_return;
    }
    // The script waits for this process to disappear, so quitting is what lets the swap begin.
    app.quitToInstall();
}

void offer(App& app, const Latest& latest)
{
    QElapsedTimer open;
    open.start();
    const AppFace::Offer answer = app.face().offerUpdate(QStringLiteral("A new version of Kestrove is available"),
        QStringLiteral("Version %1 (you have %2). Install it now? Kestrove restarts; transfers pick up where they "
                       "left off.")
            .arg(latest.build, currentBuild()));
    // The question was never put to the user, so nothing is remembered and a later check can offer
    // this build again.
    if (answer == AppFace::Offer::notAsked)
        return;
    const bool installNow = answer == AppFace::Offer::install;
    debugLog(QStringLiteral("update alert answered %1 after %2 s")
                 .arg(installNow ? 1000 : 1001)
                 .arg(double(open.elapsed()) / 1000.0));
    // The task starts at once and is not awaited, so offer() returns at its first wait while the
    // installation goes on and reports its own failures.
    if (installNow)
        install(app);
    else
        platform::UserDefaults::setValue(skippedBuildKey, latest.build);
}

QCoro::Task<> runCheck(App& app, bool quiet)
{
    // The destructor clears the flag on every way out, including the early returns.
    struct Done {
        ~Done() { checkingNow = false; }
    } done;
    const QUrl url = address(QStringLiteral("version.json"));
    if (!url.isValid()) {
        reportCheckFailure(app, quiet);
        co_return;
    }
    Reply reply(Cloud::network().get(request(url, feedTimeoutMs)));
    co_await qCoro(reply.get()).waitForFinished();
    if (reply->error() != QNetworkReply::NoError || statusOf(*reply) != 200) {
        reportCheckFailure(app, quiet);
        co_return;
    }
    // A longer feed is cut at the limit and then fails to parse, which counts as a failed check.
    const std::optional<Latest> latest = Latest::fromJson(reply->read(maxSmallBytes));
    if (!latest) {
        reportCheckFailure(app, quiet);
        co_return;
    }
    const QString current = currentBuild();
    if (platform::compareNumeric(latest->build, current, Qt::CaseSensitive) > 0) {
        // Only the exact declined build is passed over: a later one is offered again, and a check
        // the user asked for offers even the declined one.
        if (quiet && platform::UserDefaults::string(skippedBuildKey) == latest->build)
            co_return;
        offer(app, *latest);
    } else if (!quiet) {
        app.face().alert(AppFace::Alert::news, QStringLiteral("Kestrove is up to date"),
            QStringLiteral("You have the latest version (%1).").arg(current));
    }
}

} // namespace

// The build must be a JSON string: {"build": "120"} is accepted, {"build": 120} is not.
std::optional<Latest> Latest::fromJson(const QByteArray& body)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject() || !doc.object().value(QStringLiteral("build")).isString())
        return std::nullopt;
    return Latest { doc.object().value(QStringLiteral("build")).toString() };
}

// Filled once on first use and returned by reference, so a changed value applies to all later
// calls.
Setup& setup()
{
    static Setup s = [] {
        Setup out;
        // Resolves symbolic links, so a start through a link still leads to the real installation
        // folder. An empty result falls back to Qt's own path.
        out.executable = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
        if (out.executable.isEmpty())
            out.executable = QCoreApplication::applicationFilePath();
        out.pid = ::getpid();
        out.key = UpdateKey::builtIn();
        out.temporaryFolder = QDir::tempPath();
        return out;
    }();
    return s;
}

bool checking()
{
    return checkingNow;
}

// Reads the build from the tree around the executable, not from the program itself. A missing
// file, broken JSON or a build that is not a string all give "0".
QString buildOf(const QString& executable)
{
    const QDir bin = QFileInfo(executable).absoluteDir();
    QFile file(bin.filePath(QStringLiteral("../share/kestrove/build.json")));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("0");
    const QJsonValue build = QJsonDocument::fromJson(file.read(maxSmallBytes)).object().value(QStringLiteral("build"));
    return build.isString() ? build.toString() : QStringLiteral("0");
}

QString currentBuild()
{
    return buildOf(setup().executable);
}

QString site()
{
    QString base = Links::webBase();
    return base.replace(QStringLiteral("/get/"), QStringLiteral("/"));
}

// Returns the folder that the swap would replace, so it accepts only the expected layout:
// /opt/kestrove/bin/kestrove gives /opt/kestrove if its build.json exists. An executable in /bin
// is refused, because the folder above is the root.
std::optional<QString> installationOf(const QString& executable)
{
    const QFileInfo exe(executable);
    if (!exe.isFile() || exe.absoluteDir().dirName() != QLatin1String("bin"))
        return std::nullopt;
    QDir installation = exe.absoluteDir();
    if (!installation.cdUp() || installation.isRoot())
        return std::nullopt;
    if (!QFileInfo(installation.filePath(QStringLiteral("share/kestrove/build.json"))).isFile())
        return std::nullopt;
    return installation.absolutePath();
}

// "kill -0" sends no signal and only tests whether the process exists, every 0.2 seconds. Each
// step of the swap runs only if the one before succeeded, so the old copy is deleted only after
// the new one is in place. The quotes keep paths with spaces whole.
QString swapScript()
{
    // $1 pid, $2 installation, $3 new installation, $4 web base, $5 "test"
    // in a test home. Waits for this process, swaps, starts the new copy.
    return QStringLiteral("while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done\n"
                          "rm -rf \"$2.old\" && mv \"$2\" \"$2.old\" && mv \"$3\" \"$2\" && rm -rf \"$2.old\"\n"
                          "if [ -n \"$5\" ]; then \"$2/bin/kestrove\" -kestrove.webBase \"$4\" >/dev/null 2>&1 &"
                          " else \"$2/bin/kestrove\" >/dev/null 2>&1 & fi\n");
}

// The order must match the script's numbering, with the first entry as $0. Outside a test home the
// last entry is empty, which the script's -n test reads as no.
QStringList swapArguments(const QString& installation, const QString& fresh, bool testHome)
{
    return { QStringLiteral("kestrove-update"), QString::number(setup().pid), installation, fresh, Links::webBase(),
        testHome ? QStringLiteral("test") : QString() };
}

// Returns at the first wait of runCheck(), and the result comes only through the application's
// alerts. A second call during a run is ignored, even one that is not quiet.
void check(App& app, bool quiet)
{
    if (checkingNow)
        return;
    checkingNow = true;
    runCheck(app, quiet);
}

} // namespace Updater
