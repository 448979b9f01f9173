/*
 * Stores, shares and reads back objects through Dropbox's HTTP API, after a sign-in that rests on
 * a code challenge. An object sent by uploadPart or uploadSmall is then passed to share, and the
 * link that comes back becomes its reference. The slot route differs: mintSlot yields a temporary
 * link and a path, and uploadToSlot needs both and returns the path. So fetch reads two kinds of
 * reference, a link, or with own a path and a token. The class adds no state of its own; what one
 * step needs from another travels in the arguments.
 */
#include "dropbox_back_end.h"

#include "cloud/cloud_address.h"
#include "cloud/cloud_download.h"
#include "cloud/cloud_prefs.h"
#include "cloud/part_reader.h"
#include "model/cloud_error.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>

using namespace CloudCalls;

// Each call is made into a local task and awaited apart: GCC 12 can destroy
// a converted argument of a call inside a co_await expression twice (seen as
// a token string released once too often), so no co_await here holds one.
namespace {

constexpr int dropboxSlotTimeout = 900;
constexpr qsizetype dropboxSlotText = 300;
constexpr qsizetype deleteText = 200;

// Takes the path without a leading slash, since one is added here. Calls that carry object data go
// to the content base instead.
QString dropboxAPI(const QString& path)
{
    return CloudPrefs::dropboxAPIBase() + QLatin1Char('/') + path;
}

QString dropboxContent(const QString& path)
{
    return CloudPrefs::dropboxContentBase() + QLatin1Char('/') + path;
}

// Gives nothing for a missing key or a value of another type, but an empty string still counts as
// a value.
std::optional<QString> text(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? std::optional(v.toString()) : std::nullopt;
}

} // namespace

// ---- addresses

QStringList DropboxBackEnd::domains() const
{
    return { QStringLiteral("dropbox.com"), QStringLiteral("dropboxapi.com"),
        QStringLiteral("dropboxusercontent.com") };
}

QStringList DropboxBackEnd::bases() const
{
    return { CloudPrefs::dropboxAPIBase(), CloudPrefs::dropboxContentBase(), CloudPrefs::dropboxDirectBase() };
}

// ---- the account

bool DropboxBackEnd::isAvailable() const
{
    return !CloudPrefs::dropboxAppKey().isEmpty();
}

QString DropboxBackEnd::tokenURL() const
{
    return CloudPrefs::dropboxAPIBase() + QStringLiteral("/oauth2/token");
}

// Only the app key is added, with no secret: the proof of who asks is the verifier behind the
// challenge sent in authorization.
void DropboxBackEnd::addClient(QMap<QString, QString>& form) const
{
    form.insert(QStringLiteral("client_id"), CloudPrefs::dropboxAppKey());
}

quint16 DropboxBackEnd::listenPort() const
{
    // Dropbox redirects only to an address registered with the app.
    return CloudPrefs::dropboxRedirectPort();
}

// The port passed in is ignored. The address has to name the port that listenPort returns, or the
// browser would come back to a port nobody listens on.
QString DropboxBackEnd::redirectURI(quint16) const
{
    return QStringLiteral("http://127.0.0.1:%1/dropbox").arg(CloudPrefs::dropboxRedirectPort());
}

// The code comes back to redirectURI and is bound to the S256 challenge. The offline access type
// makes Dropbox hand out a refresh token too, so access can outlast one short-lived token.
std::optional<CloudBackEnd::Authorization> DropboxBackEnd::authorization(quint16 port, const QString& challenge) const
{
    return Authorization { CloudPrefs::dropboxWebBase() + QStringLiteral("/oauth2/authorize"),
        { { "client_id", CloudPrefs::dropboxAppKey() }, { "redirect_uri", redirectURI(port) },
            { "response_type", "code" }, { "code_challenge", challenge }, { "code_challenge_method", "S256" },
            { "token_access_type", "offline" } } };
}

QCoro::Task<std::optional<QString>> DropboxBackEnd::fetchEmail(QString accessToken) const
{
    // The endpoint takes no arguments, and Dropbox wants that written as a JSON null when the body
    // is declared as JSON.
    auto asking = CloudHTTP::json(CloudPrefs::dropboxAPIBase() + QStringLiteral("/2/users/get_current_account"),
        QStringLiteral("POST"), accessToken, std::nullopt, QByteArrayLiteral("null"));
    const QJsonObject account = co_await std::move(asking);
    co_return text(account, "email");
}

QCoro::Task<> DropboxBackEnd::revoke(QString accessToken) const
{
    // A failure is swallowed, so a caller can go on signing out when the network or Dropbox fails.
    try {
        auto revoking = CloudHTTP::json(CloudPrefs::dropboxAPIBase() + QStringLiteral("/2/auth/token/revoke"),
            QStringLiteral("POST"), accessToken, std::nullopt, QByteArrayLiteral("null"));
        co_await std::move(revoking);
    } catch (const std::exception&) {
        // The token dies with its lifetime anyway.
    }
}

// ---- storing a copy

QCoro::Task<QString> DropboxBackEnd::makeFolder(QString, QString upperID, QString) const
{
    // Nothing is sent: the first object stored makes the folder.
    co_return QLatin1Char('/') + upperID;
}

// Gives nothing when either number is missing or unusable, so an unknown quota is not mistaken for
// a full account.
QCoro::Task<std::optional<qint64>> DropboxBackEnd::freeSpace(QString token) const
{
    auto pending18
        = CloudHTTP::json(dropboxAPI(QStringLiteral("2/users/get_space_usage")), QStringLiteral("POST"), token);
    const QJsonObject answer = co_await std::move(pending18);
    const auto used = CloudUpload::quotaNumber(answer.value(QLatin1String("used")));
    const QJsonValue allocation = answer.value(QLatin1String("allocation"));
    if (!used || !allocation.isObject())
        co_return std::nullopt;
    const auto allocated = CloudUpload::quotaNumber(allocation.toObject().value(QLatin1String("allocated")));
    if (!allocated)
        co_return std::nullopt;
    qint64 free = 0;
    // The builtin returns true on overflow, which counts as unknown too. An account over its
    // quota, say 12 used of 10 allocated, gives -2 and is reported as 0.
    if (__builtin_sub_overflow(*allocated, *used, &free))
        co_return std::nullopt;
    co_return std::max<qint64>(free, 0);
}

QCoro::Task<> DropboxBackEnd::deleteFolder(QString folder, QString token) const
{
    const QJsonObject path { { QStringLiteral("path"), folder } };
    auto pending20
        = CloudHTTP::send(dropboxAPI(QStringLiteral("2/files/delete_v2")), QStringLiteral("POST"), token, path);
    const CloudHTTP::Answer answer = co_await std::move(pending20);
    if (ok(answer.status))
        co_return;
    // A folder that is already gone counts as deleted, so a deletion can be repeated. It also
    // covers a copy whose folder was never made because no object was stored.
    if (decoded(answer.body, answer.body.size()).contains(QLatin1String("not_found")))
        co_return;
    throw CloudError(QStringLiteral("Dropbox wouldn’t delete it (%1)").arg(answer.status));
}

// Runs one upload session: the first chunk opens it, later ones are appended, and finish commits
// the object to its path. Chunks of 4, 4 and 2 bytes go as a start, appends at offsets 4 and 8,
// and a finish at offset 10. Nothing appears under the path before the finish.
QCoro::Task<QString> DropboxBackEnd::uploadPart(
    CloudUpload::Part part, ChunkSource& source, CloudUpload::PartLayout) const
{
    const QString path = part.folder + QLatin1Char('/') + part.name;
    std::optional<QString> session;
    qint64 sent = 0;
    const CloudHTTP::Headers octets { { "Content-Type", "application/octet-stream" } };
    for (;;) {
        auto pendingChunk = source.next();
        const ChunkSource::Chunk next = co_await std::move(pendingChunk);
        CloudHTTP::throwIfStopped(part.stop);
        const QByteArray& chunk = next.bytes;
        const bool last = next.last;
        // The first pass opens the session even when its chunk is empty, so an empty part still
        // becomes an object and the session id is set by the time finish reads it.
        if (!session) {
            // The token is asked for again before each request instead of being kept for the whole
            // loop, so a long part does not depend on one token staying valid. Since that wait can
            // be long, the stop is checked again after it.
            const QString token = co_await part.token();
            CloudHTTP::throwIfStopped(part.stop);
            CloudHTTP::Headers headers = octets;
            headers.append(
                { "Dropbox-API-Arg", CloudHTTP::argHeader(QJsonObject { { QStringLiteral("close"), false } }) });
            auto pending11 = CloudHTTP::json(dropboxContent(QStringLiteral("2/files/upload_session/start")),
                QStringLiteral("POST"), token, std::nullopt, chunk, headers, part.stop);
            const QJsonObject started = co_await std::move(pending11);
            const QJsonValue id = started.value(QLatin1String("session_id"));
            if (!id.isString())
                throw CloudError(QStringLiteral("Dropbox refused the upload"));
            session = id.toString();
        } else if (!chunk.isEmpty()) {
            const QString token = co_await part.token();
            CloudHTTP::throwIfStopped(part.stop);
            CloudHTTP::Headers headers = octets;
            headers.append({ "Dropbox-API-Arg",
                CloudHTTP::argHeader(QJsonObject { { QStringLiteral("cursor"),
                                                       QJsonObject { { QStringLiteral("session_id"), *session },
                                                           { QStringLiteral("offset"), sent } } },
                    { QStringLiteral("close"), false } }) });
            auto pending12 = CloudHTTP::json(dropboxContent(QStringLiteral("2/files/upload_session/append_v2")),
                QStringLiteral("POST"), token, std::nullopt, chunk, headers, part.stop);
            co_await std::move(pending12);
        }
        // This total is the offset the next append or the finish must name; Dropbox rejects one
        // that differs from what it has received. It therefore grows only after the request that
        // carried the chunk. Progress gets the source's own count instead.
        sent += chunk.size();
        if (part.progress)
            part.progress(next.readSoFar);
        // An empty chunk ends the loop even if it isn't marked as the last.
        if (last || chunk.isEmpty())
            break;
    }
    const QString token = co_await part.token();
    CloudHTTP::throwIfStopped(part.stop);
    CloudHTTP::Headers headers = octets;
    // The finish carries no data, only the final offset and the target. Overwrite mode lets a part
    // sent again replace the earlier object rather than conflict with it, and mute keeps the
    // user's Dropbox apps from announcing each part.
    headers.append({ "Dropbox-API-Arg",
        CloudHTTP::argHeader(QJsonObject {
            { QStringLiteral("cursor"),
                QJsonObject { { QStringLiteral("session_id"), *session }, { QStringLiteral("offset"), sent } } },
            { QStringLiteral("commit"),
                QJsonObject { { QStringLiteral("path"), path }, { QStringLiteral("mode"), QStringLiteral("overwrite") },
                    { QStringLiteral("mute"), true } } } }) });
    auto pending13 = CloudHTTP::json(dropboxContent(QStringLiteral("2/files/upload_session/finish")),
        QStringLiteral("POST"), token, std::nullopt, QByteArray(), headers, part.stop);
    co_await std::move(pending13);
    const QString shareToken = co_await part.token();
    CloudHTTP::throwIfStopped(part.stop);
    auto pending14 = share(path, shareToken, part.stop);
    co_return co_await std::move(pending14);
}

// Sends the whole object in one request, with no session, then shares it as uploadPart does. The
// one token passed in serves both requests.
QCoro::Task<QString> DropboxBackEnd::uploadSmall(
    QByteArray data, QString name, QString folder, QString token, CloudHTTP::Stop stop) const
{
    const QString path = folder + QLatin1Char('/') + name;
    const CloudHTTP::Headers headers { { "Content-Type", "application/octet-stream" },
        { "Dropbox-API-Arg",
            CloudHTTP::argHeader(QJsonObject { { QStringLiteral("path"), path },
                { QStringLiteral("mode"), QStringLiteral("overwrite") }, { QStringLiteral("mute"), true } }) } };
    auto pending28 = CloudHTTP::json(dropboxContent(QStringLiteral("2/files/upload")), QStringLiteral("POST"), token,
        std::nullopt, data, headers, stop);
    co_await std::move(pending28);
    auto pending29 = share(path, token, stop);
    co_return co_await std::move(pending29);
}

QCoro::Task<QString> DropboxBackEnd::share(QString path, QString token, CloudHTTP::Stop stop)
{
    CloudHTTP::throwIfStopped(stop);
    const QJsonObject body { { QStringLiteral("path"), path },
        { QStringLiteral("settings"),
            QJsonObject { { QStringLiteral("requested_visibility"), QStringLiteral("public") },
                { QStringLiteral("audience"), QStringLiteral("public") },
                { QStringLiteral("access"), QStringLiteral("viewer") } } } };
    // The raw answer is needed here, because a refusal may still hold a usable link in its body.
    auto pending30 = CloudHTTP::send(dropboxAPI(QStringLiteral("2/sharing/create_shared_link_with_settings")),
        QStringLiteral("POST"), token, body, std::nullopt, {}, stop);
    const CloudHTTP::Answer answer = co_await std::move(pending30);
    const QJsonDocument doc = QJsonDocument::fromJson(answer.body);
    const QJsonObject o = doc.isObject() ? doc.object() : QJsonObject();
    if (ok(answer.status) && o.value(QLatin1String("url")).isString())
        co_return CloudDownload::dropboxDirect(o.value(QLatin1String("url")).toString());
    // A path that was shared before, as when a part is uploaded again, is refused with an error
    // that can include the existing link. A missing level yields an empty object, so the chain
    // ends in a non-string and falls through to the throw.
    const QJsonValue existing = o.value(QLatin1String("error"))
                                    .toObject()
                                    .value(QLatin1String("shared_link_already_exists"))
                                    .toObject()
                                    .value(QLatin1String("metadata"))
                                    .toObject()
                                    .value(QLatin1String("url"));
    if (existing.isString())
        co_return CloudDownload::dropboxDirect(existing.toString());
    throw CloudError(QStringLiteral("Dropbox wouldn’t make a link (%1): %2")
                         .arg(answer.status)
                         .arg(decoded(answer.body, deleteText)));
}

// Uploads nothing: it asks for a link that can later be used without a token. The path is returned
// beside it as the location that uploadToSlot needs. The duration is the same constant
// slotLifetime reports, so the two must stay equal.
QCoro::Task<CloudUpload::Slot> DropboxBackEnd::mintSlot(QString name, QString folder, QString token) const
{
    const QString path = folder + QLatin1Char('/') + name;
    const QJsonObject ask { { QStringLiteral("commit_info"),
                                QJsonObject { { QStringLiteral("path"), path },
                                    { QStringLiteral("mode"), QStringLiteral("overwrite") },
                                    { QStringLiteral("mute"), true } } },
        { QStringLiteral("duration"), slotSeconds } };
    auto pending32 = CloudHTTP::json(
        dropboxAPI(QStringLiteral("2/files/get_temporary_upload_link")), QStringLiteral("POST"), token, ask);
    const QJsonObject answer = co_await std::move(pending32);
    const QJsonValue link = answer.value(QLatin1String("link"));
    if (!link.isString())
        throw CloudError(QStringLiteral("Dropbox wouldn’t open an upload"));
    // The link came from a server's answer, so its address is checked before it is handed on;
    // uploadToSlot checks it again before sending.
    if (!CloudAddress::checked(CloudProvider::dropbox, link.toString()))
        throw CloudError(QStringLiteral("Not a Dropbox address"));
    co_return CloudUpload::Slot { link.toString(), path };
}

QCoro::Task<bool> DropboxBackEnd::liesIn(QString ref, QString folder, QString) const
{
    // Minted paths are "<folder>/<name>" with a name without separators.
    if (!ref.startsWith(folder + QLatin1Char('/')))
        co_return false;
    // The slash in the test above keeps "/AB/x" out of the folder "/A". For "/A/x" the rest begins
    // at index 3 and is "x".
    const QString rest = ref.mid(folder.size() + 1);
    co_return !rest.isEmpty() && !rest.contains(u'/') && !rest.contains(u'\\') && rest != QLatin1String("..")
        && rest != QLatin1String(".");
}

QCoro::Task<QString> DropboxBackEnd::uploadToSlot(QString slot, std::optional<QString> loc, qint64,
    CloudUpload::NextChunk next, std::function<void()> progress, CloudHTTP::Stop stop) const
{
    // The pieces are joined first because the link takes one request, so the whole object is held
    // in memory. An empty piece marks the end.
    QByteArray body;
    for (;;) {
        const QByteArray chunk = next();
        if (chunk.isEmpty())
            break;
        body.append(chunk);
    }
    const auto url = CloudAddress::checked(CloudProvider::dropbox, slot);
    if (!url)
        throw CloudError(QStringLiteral("Bad upload address"));
    QNetworkRequest r = request(*url, dropboxSlotTimeout);
    r.setRawHeader("Content-Type", "application/octet-stream");
    // No token goes along, since the link itself carries the permission to write.
    auto pending35 = CloudHTTP::exchangeElsewhere(r, "POST", body, stop);
    const CloudHTTP::Reply reply = co_await std::move(pending35);
    if (ok(reply.status)) {
        if (progress)
            progress();
        // The reference is the path from mintSlot, not something read from the reply.
        if (!loc)
            throw CloudError(QStringLiteral("No Dropbox path for the upload"));
        co_return *loc;
    }
    const QString text = decoded(reply.body, dropboxSlotText);
    // Lack of space gets its own kind, so a caller can tell a full account from other refusals.
    throw CloudError(QStringLiteral("Dropbox refused the upload (%1) %2").arg(reply.status).arg(text),
        text.contains(QLatin1String("insufficient_space")) ? CloudError::Kind::full : CloudError::Kind::other);
}

// ---- reading a copy

QCoro::Task<QByteArray> DropboxBackEnd::fetch(QString ref, qint64 offset, std::optional<qint64> length, bool own) const
{
    // Without own the reference is read as a link and needs no token; with own it is sent as a
    // Dropbox path.
    if (!own) {
        auto reading = CloudDownload::readURL(CloudProvider::dropbox, ref, offset, length);
        co_return co_await std::move(reading);
    }
    auto asking = CloudDownload::ownToken(CloudProvider::dropbox);
    const QString token = co_await std::move(asking);
    QNetworkRequest r;
    r.setUrl(QUrl(CloudPrefs::dropboxContentBase() + QStringLiteral("/2/files/download")));
    r.setRawHeader("Dropbox-API-Arg", CloudHTTP::argHeader(QJsonObject { { QStringLiteral("path"), ref } }));
    auto reading = CloudDownload::readOwn(CloudProvider::dropbox, r, "POST", token, offset, length);
    co_return co_await std::move(reading);
}
