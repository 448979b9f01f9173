/*
 * Runs the link server as a child process and talks to it over HTTP on loopback. start() launches
 * the program and learns its port from the first output line; baseUrl() builds on that port, so
 * requests and settings are useful only after a successful start. The data file, mail log and
 * server log share one folder that survives stop(), which lets a restart carry on with the same
 * files and port. Sign-up and sign-in post JSON and turn the reply into a user, while e-mail
 * confirmation also reads the mail log to find the link to follow.
 */
#include "linkd_process.h"

#include "support/test_config.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>
#include <csignal>
#include <sys/prctl.h>

namespace testsupport {

LinkdProcess::LinkdProcess(QStringList extraArgs, QString dataDir)
    : extraArgs_(std::move(extraArgs))
{
    // A temporary folder belongs to this object and is removed with it, after the destructor has
    // stopped the server. A folder named by the test is created if needed and left in place.
    if (dataDir.isEmpty()) {
        ownDir_ = std::make_unique<QTemporaryDir>();
        dir_ = ownDir_->path();
    } else {
        dir_ = dataDir;
        QDir().mkpath(dir_);
    }
}

LinkdProcess::~LinkdProcess()
{
    stop();
}

bool LinkdProcess::running() const
{
    return process_ && process_->state() == QProcess::Running;
}

qint64 LinkdProcess::pid() const
{
    return running() ? process_->processId() : 0;
}

QString LinkdProcess::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port_);
}

QString LinkdProcess::log() const
{
    QFile f(dir_ + QStringLiteral("/linkd.log"));
    // Empty both when nothing was logged and when the file cannot be opened.
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

bool LinkdProcess::start()
{
    if (running())
        return true;
    process_ = std::make_unique<QProcess>();
    process_->setProgram(QStringLiteral(KESTROVE_LINKD_PATH));
    // port_ is 0 on the first start and the announced port after that, so a restart asks for the
    // same address again.
    process_->setArguments(QStringList { QStringLiteral("--data"), dataFile(), QStringLiteral("--mail"), mailFile(),
                               QStringLiteral("--port"), QString::number(port_), QStringLiteral("--api-key"),
                               QString::fromLatin1(apiKey()),
                               // Cheap hashes: the tests sign in often and build with sanitizers.
                               QStringLiteral("--password-iterations"), QStringLiteral("1000") }
        + extraArgs_);
    // Appending keeps the log of earlier runs across a restart.
    process_->setStandardErrorFile(dir_ + QStringLiteral("/linkd.log"), QIODevice::Append);
    // The server must not outlive a test process that crashes.
    process_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process_->start();
    if (!process_->waitForStarted(10000))
        return false;

    // The first line of output names the port once the socket is bound.
    static const QRegularExpression ready(QStringLiteral("listening on http://(?:\\[[^\\]]*\\]|[^:]+):(\\d+)"));
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    // Output may arrive in pieces, so it is gathered up to the first newline. The short waits let
    // the loop notice a server that has exited, or the 20 seconds running out.
    while (!out.contains('\n')) {
        if (timer.elapsed() > 20000 || !running())
            return false;
        process_->waitForReadyRead(200);
        out += process_->readAllStandardOutput();
    }
    const auto match = ready.match(QString::fromUtf8(out));
    if (!match.hasMatch())
        return false;
    port_ = match.captured(1).toInt();

    QTcpSocket probe;
    probe.connectToHost(QStringLiteral("127.0.0.1"), quint16(port_));
    return probe.waitForConnected(10000);
}

bool LinkdProcess::stop()
{
    if (!process_)
        return true;
    // Stays true only for an exit within 15 seconds of SIGTERM, with code 0 and not through a
    // signal. A server that had crashed before this call therefore gives false too.
    bool clean = true;
    if (process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(15000)) {
            clean = false;
            process_->kill();
            process_->waitForFinished(5000);
        }
    }
    clean = clean && process_->exitStatus() == QProcess::NormalExit && process_->exitCode() == 0;
    process_.reset();
    return clean;
}

void LinkdProcess::useForThisProcess() const
{
    testsupport::configure([this](platform::Config& c) {
        c.databaseUrl = baseUrl() + u'/';
        c.identityUrl = baseUrl();
        c.tokenUrl = baseUrl();
        c.apiKey = QString::fromLatin1(apiKey());
    });
}

void LinkdProcess::addTo(QProcessEnvironment& env) const
{
    // The addresses are copied as text now, so call this after start(): a child given them earlier
    // would get port 0.
    env.insert(QStringLiteral("KESTROVE_DATABASE_URL"), baseUrl() + u'/');
    env.insert(QStringLiteral("KESTROVE_IDENTITY_URL"), baseUrl());
    env.insert(QStringLiteral("KESTROVE_TOKEN_URL"), baseUrl());
    env.insert(QStringLiteral("KESTROVE_API_KEY"), QString::fromLatin1(apiKey()));
}

std::optional<QString> LinkdProcess::lastMailLink(const QString& to, const QString& requestType) const
{
    QFile f(mailFile());
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The log holds one JSON object per line, and each match replaces the one before, so the
    // newest wins. Only `to` is lowered, so the logged address has to be in lower case to match.
    // The empty piece after the last newline parses to an empty object.
    std::optional<QString> link;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value("to").toString() == to.toLower() && o.value("requestType").toString() == requestType)
            link = o.value("link").toString();
    }
    return link;
}

namespace {

// A blocking request for test set-up; spins a local loop until it ends.
QByteArray fetch(const QString& method, const QUrl& url, const QByteArray& body, const QByteArray& type, int* status)
{
    QNetworkAccessManager manager;
    QNetworkRequest req(url);
    // A timeout aborts the reply, which still emits finished, so a silent server cannot hold the
    // loop below for ever.
    req.setTransferTimeout(20000);
    if (!type.isEmpty())
        req.setHeader(QNetworkRequest::ContentTypeHeader, type);
    // A null body sends a request without one; an empty body that is not null is still sent as a
    // body.
    QNetworkReply* reply = body.isNull() ? manager.sendCustomRequest(req, method.toLatin1())
                                         : manager.sendCustomRequest(req, method.toLatin1(), body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // If the reply had already finished, its signal would not come again and the loop would not
    // end.
    if (!reply->isFinished())
        loop.exec();
    // Without an HTTP answer the attribute is missing and converts to 0.
    if (status)
        *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray data = reply->readAll();
    delete reply;
    return data;
}

} // namespace

LinkdProcess::Response LinkdProcess::send(
    const QString& method, const QString& target, const QByteArray& body, const QByteArray& contentType) const
{
    Response r;
    r.body = fetch(method, QUrl(baseUrl() + target), body, body.isNull() ? QByteArray() : contentType, &r.status);
    return r;
}

QJsonObject LinkdProcess::identityCall(const QString& operation, const QJsonObject& body, int* status) const
{
    const QUrl url(
        baseUrl() + QStringLiteral("/v1/") + operation + QStringLiteral("?key=") + QString::fromLatin1(apiKey()));
    return QJsonDocument::fromJson(fetch(QStringLiteral("POST"), url,
                                       QJsonDocument(body).toJson(QJsonDocument::Compact), "application/json", status))
        .object();
}

static std::optional<LinkdProcess::User> userFrom(const QJsonObject& reply)
{
    // The token marks success: a reply without it, such as an error or an empty object, gives no
    // user.
    if (!reply.value("idToken").isString())
        return std::nullopt;
    return LinkdProcess::User { reply.value("localId").toString(), reply.value("email").toString(),
        reply.value("idToken").toString(), reply.value("refreshToken").toString() };
}

std::optional<LinkdProcess::User> LinkdProcess::signUp(const QString& email, const QString& password) const
{
    return userFrom(identityCall(QStringLiteral("accounts:signUp"),
        QJsonObject { { "email", email }, { "password", password }, { "returnSecureToken", true } }));
}

std::optional<LinkdProcess::User> LinkdProcess::signIn(const QString& email, const QString& password) const
{
    return userFrom(identityCall(QStringLiteral("accounts:signInWithPassword"),
        QJsonObject { { "email", email }, { "password", password }, { "returnSecureToken", true } }));
}

bool LinkdProcess::confirmEmail(const User& user) const
{
    int status = 0;
    identityCall(QStringLiteral("accounts:sendOobCode"),
        QJsonObject { { "requestType", "VERIFY_EMAIL" }, { "idToken", user.idToken } }, &status);
    const auto link = lastMailLink(user.email, QStringLiteral("VERIFY_EMAIL"));
    // The status is tested first because an older mail could supply a link even when this request
    // failed; the link is followed only once both checks pass.
    return status == 200 && link && follow(*link) == 200;
}

int LinkdProcess::follow(const QString& link) const
{
    int status = 0;
    fetch(QStringLiteral("GET"), QUrl(link), QByteArray(), QByteArray(), &status);
    return status;
}

} // namespace testsupport
