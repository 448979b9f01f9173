/*
 * Serves a JSON tree and user accounts over HTTP, with event streams that report changes as they
 * happen. start locks and loads the data file, installs the handlers and binds the port; run then
 * blocks until stop. Requests reach handle, which picks the database, identity or action code by
 * path. A write is parsed without the lock, then under mutex_ tried on a copy of the tree, checked
 * against the rules, saved and queued to the streams it touches. An open stream occupies one
 * worker in pumpStream, which sends its queue. Methods ending in Locked expect the caller to hold
 * mutex_.
 */
#include "link_server.h"

#include "gated_server.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <httplib.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr size_t maxPathLength = 2048;
// Threads kept free of event streams so that plain requests are always served.
constexpr int threadsKeptForRequests = 8;
// Of the stream slots, the share that streams opened without a token may
// take, and how many of those one address may hold. The application's own
// streams are all signed in; anonymous ones only watch public link records.
constexpr int anonymousShareDivisor = 4;
// Counted per address key, so for IPv6 a whole /64 network shares these four.
constexpr int anonymousStreamsPerAddress = 4;
// Events a stream may have waiting for a client that does not keep up. One
// event of any size is always taken into an empty queue, so a reader that
// keeps up sees every change however large.
constexpr size_t maxQueuedEventBytes = 4 * 1024 * 1024;
// How long a silent stream may go before a small write tests whether its client is still there.
constexpr auto probeInterval = std::chrono::seconds(5);

QByteArray compact(const QJsonValue& v)
{
    // QJsonDocument holds only objects and arrays: wrap, encode, unwrap.
    const QByteArray text = QJsonDocument(QJsonArray { v }).toJson(QJsonDocument::Compact);
    // Strips the brackets: true is encoded as [true], six bytes, and mid(1, 4) leaves true.
    return text.mid(1, text.size() - 2);
}

// Wrapping the body in brackets lets bare numbers, strings and null parse as well as objects. An
// empty body becomes [] and 1,2 becomes [1,2]; both fail the size check. A body of null is valid
// and yields a Null value, which is different from no value.
std::optional<QJsonValue> parseValue(const std::string& body)
{
    QByteArray text;
    text.reserve(qsizetype(body.size()) + 2);
    text.append('[').append(body.data(), qsizetype(body.size())).append(']');
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        return std::nullopt;
    return doc.array().first();
}

void sendJson(httplib::Response& res, int status, const QJsonValue& body)
{
    res.status = status;
    res.set_content(compact(body).toStdString(), "application/json; charset=utf-8");
}

QJsonValue errorBody(const char* text)
{
    return QJsonObject { { "error", QString::fromUtf8(text) } };
}

// Compact JSON escapes line breaks inside strings, so the data fits on one data line. The blank
// line at the end completes the event for the reader.
std::string sseEvent(const char* name, const QJsonValue& data)
{
    return "event: " + std::string(name) + "\ndata: " + compact(data).toStdString() + "\n\n";
}

// The path is relative to the stream: an empty list gives "/", and the pieces a and b give "/a/b".
QJsonObject putData(const QStringList& relative, const QJsonValue& data)
{
    return QJsonObject { { "path", QString(u'/' + relative.join(u'/')) }, { "data", data } };
}

// Equal paths count as prefixes, and the empty root path is a prefix of every path. Publishing and
// the patch overlap check both rely on this.
bool isPrefix(const QStringList& prefix, const QStringList& path)
{
    if (prefix.size() > path.size())
        return false;
    for (qsizetype i = 0; i < prefix.size(); ++i)
        if (prefix[i] != path[i])
            return false;
    return true;
}

// Request paths go to the log; keep one request on one printable line.
std::string printable(const std::string& s)
{
    std::string out = s.substr(0, 300);
    // The cast matters where char is signed: without it, bytes from 0x80 up would compare as
    // negative and non-ASCII text would turn into question marks.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

// Paths this long are refused before routing.
bool refusedPath(const httplib::Request& req, httplib::Response& res)
{
    // A true result means the answer is already filled in and the caller must stop.
    if (req.path.size() <= maxPathLength)
        return false;
    sendJson(res, 400, errorBody("Invalid path: the path is too long."));
    return true;
}

} // namespace

LinkServer::LinkServer(Options options)
    : options_(std::move(options))
    , accounts_({}, options_.tokenLifetime)
{
}

LinkServer::~LinkServer()
{
    // Closing the descriptor also gives up the lock on the data file.
    if (dataLock_ >= 0)
        ::close(dataLock_);
}

qint64 LinkServer::nowMs() const
{
    return QDateTime::currentMSecsSinceEpoch();
}

bool LinkServer::lockDataFile(QString* error)
{
    // Two servers on one data file would each save their own view over the
    // other's, losing accounts and records. The lock lives beside the file
    // because saving replaces the file itself; it ends with the process.
    const QString path = options_.dataFile + QStringLiteral(".lock");
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The descriptor stays open in dataLock_ for the server's lifetime, since closing it would
    // release the lock. O_CLOEXEC keeps a started program from inheriting it and holding the lock
    // on.
    dataLock_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (dataLock_ < 0) {
        *error = QStringLiteral("Cannot open %1.").arg(path);
        return false;
    }
    // LOCK_NB makes a second server fail at once with a message instead of hanging until the first
    // one ends.
    if (::flock(dataLock_, LOCK_EX | LOCK_NB) != 0) {
        *error = QStringLiteral("%1 is in use by another kestrove-linkd.").arg(options_.dataFile);
        return false;
    }
    return true;
}

// The order matters: the lock comes before loading, as loading may rename or rewrite the file, and
// the port is bound last, when data and handlers are ready. On false, error holds the reason and
// run must not be called.
bool LinkServer::start(QString* error)
{
    if (!lockDataFile(error) || !loadData(error))
        return false;
    GatedServer::Limits limits;
    limits.workers = size_t(options_.threads);
    limits.requestTimeout = std::chrono::seconds(options_.requestTimeoutSeconds);
    server_ = std::make_unique<GatedServer>(limits);
    server_->set_payload_max_length(options_.maxBody);
    // A request is logged before its answer leaves, so whoever has the
    // answer finds the line; answers that skip the post-routing step (some
    // errors) are logged after they were written.
    static thread_local bool logged = false;
    const auto logRequest = [](const httplib::Request& req, const httplib::Response& res) {
        // Path only: the query carries ID tokens, API keys and e-mail codes.
        std::fprintf(stderr, "[linkd] %s %s %s %d\n", req.remote_addr.c_str(), req.method.c_str(),
            printable(req.path).c_str(), res.status);
    };
    server_->set_post_routing_handler([logRequest](const httplib::Request& req, httplib::Response& res) {
        logRequest(req, res);
        logged = true;
    });
    server_->set_logger([logRequest](const httplib::Request& req, const httplib::Response& res) {
        if (!logged)
            logRequest(req, res);
        logged = false;
    });
    server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        // Workers are reused, so a flag left over from an earlier request on this thread must not
        // suppress this one's log line.
        logged = false;
        return refusedPath(req, res) ? httplib::Server::HandlerResponse::Handled
                                     : httplib::Server::HandlerResponse::Unhandled;
    });
    server_->set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            // An answer that already carries a body, such as those from sendJson, is left as it
            // is; only bare error statuses from cpp-httplib get a JSON body here.
            if (!res.body.empty())
                return httplib::Server::HandlerResponse::Unhandled;
            if (res.status == 413)
                sendJson(res, 413, errorBody("Request body is too large."));
            else if (res.status == 404)
                sendJson(res, 404, errorBody("Not found."));
            else
                sendJson(res, res.status, errorBody("Bad request."));
            return httplib::Server::HandlerResponse::Handled;
        }));
    // The exception's text is not passed on; the client sees only a general message.
    server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        sendJson(res, 500, errorBody("Internal error."));
    });
    routes();

    const std::string host = options_.bind.toStdString();
    // Port 0 lets the system choose a free port, and port_ then holds the one it chose.
    if (options_.port == 0) {
        port_ = server_->bind_to_any_port(host);
        if (port_ <= 0) {
            *error = QStringLiteral("Cannot listen on %1.").arg(options_.bind);
            return false;
        }
    } else {
        if (!server_->bind_to_port(host, options_.port)) {
            *error = QStringLiteral("Cannot listen on %1 port %2: the port is in use or the address is not this "
                                    "computer's.")
                         .arg(options_.bind)
                         .arg(options_.port);
            return false;
        }
        port_ = options_.port;
    }
    return true;
}

// Blocks the calling thread until stop is called, so stop has to come from another one.
void LinkServer::run()
{
    server_->serve();
}

void LinkServer::stop()
{
    // The flag is set before the lock is taken. A pump holding the lock is then either about to
    // test the flag or already waiting, and the notification reaches it in the second case.
    stopping_ = true;
    {
        std::lock_guard lock(mutex_);
        for (auto& s : streams_)
            s->wake.notify_all();
    }
    // Without a started server there is nothing to stop. Otherwise this ends the accept loop, and
    // serve goes on to join its threads, which needs the streams to have finished.
    if (server_)
        server_->stop();
}

void LinkServer::routes()
{
    // One handler takes every path of the five methods; telling the paths apart is left to handle.
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_->Get(".*", dispatch);
    server_->Put(".*", dispatch);
    server_->Post(".*", dispatch);
    server_->Patch(".*", dispatch);
    server_->Delete(".*", dispatch);
}

void LinkServer::handle(const httplib::Request& req, httplib::Response& res)
{
    if (refusedPath(req, res))
        return;
    const std::string& p = req.path;
    // The length test keeps p.size() - 5 from wrapping around on short paths. The suffix is tested
    // first, so even a path under /v1/ goes to the database when it ends in .json.
    if (p.size() >= 5 && p.compare(p.size() - 5, 5, ".json") == 0)
        database(req, res);
    else if (p.rfind("/v1/", 0) == 0 && req.method == "POST")
        identity(p.substr(4), req, res);
    else if (p == "/__/auth/action")
        action(req, res);
    else
        sendJson(res, 404, errorBody("Not found."));
}

// ---- data file

bool LinkServer::loadData(QString* error)
{
    const QString path = options_.dataFile;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("Cannot read %1.").arg(path);
            return false;
        }
        // Broken JSON gives an empty object here, whose format reads as 0, so it is turned away by
        // the check below like any other unusable file.
        const QJsonObject doc = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        QString why;
        const auto root = Database::normalize(doc.value("database"), 0, &why);
        // All three parts must be accepted before the tree is installed; one bad part sends the
        // whole file aside.
        if (doc.value("format").toInt() == 1 && root && accounts_.load(doc.value("accounts").toObject())) {
            db_.setRoot(*root);
            return true;
        }
        // Never overwrite what could not be read: keep it aside for a person.
        const QString aside = path + QStringLiteral(".unreadable-")
            + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        if (!QFile::rename(path, aside)) {
            *error = QStringLiteral("%1 cannot be read and cannot be moved aside.").arg(path);
            return false;
        }
        std::fprintf(
            stderr, "[linkd] %s could not be read; kept as %s, starting empty\n", qPrintable(path), qPrintable(aside));
        // Starts from fresh accounts, so that nothing taken in by a failed load is mixed with the
        // empty tree.
        accounts_ = Accounts({}, options_.tokenLifetime);
    }
    std::lock_guard lock(mutex_);
    // Writing the empty store right away makes an unwritable location fail the start, not the
    // first change a client sends.
    if (!saveLocked()) {
        *error = QStringLiteral("Cannot write %1.").arg(path);
        return false;
    }
    return true;
}

// Writes tree and accounts together as one document. QSaveFile fills a temporary file and commit
// renames it over the old one, so a failure leaves the previous data in place.
bool LinkServer::saveLocked()
{
    const QJsonObject doc { { "format", 1 }, { "database", db_.root() }, { "accounts", accounts_.toJson() } };
    QSaveFile file(options_.dataFile);
    if (!file.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "[linkd] cannot write %s\n", qPrintable(options_.dataFile));
        return false;
    }
    // Set before any content is written, so the account data is at no point readable by other
    // users.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(doc).toJson(QJsonDocument::Compact));
    // An error during write is remembered by QSaveFile and makes commit fail, which is why the
    // write itself is not checked.
    if (!file.commit()) {
        std::fprintf(stderr, "[linkd] cannot write %s\n", qPrintable(options_.dataFile));
        return false;
    }
    return true;
}

// ---- database

std::optional<Caller> LinkServer::callerLocked(const QString& token, Reply* refusal) const
{
    // No caller can mean two things: status 0 is an anonymous request, 401 a token that was
    // refused. Users of this method must therefore test refusal->status before looking at the
    // result, or a bad token would pass as anonymous.
    refusal->status = 0;
    if (token.isEmpty())
        return std::nullopt;
    Accounts::TokenProblem problem;
    const Accounts::User* user = accounts_.verify(token, nowMs(), &problem);
    if (!user) {
        refusal->status = 401;
        refusal->body
            = errorBody(problem == Accounts::TokenProblem::expired ? "Auth token is expired" : "Unauthorized request.");
        return std::nullopt;
    }
    return Caller { user->uid, user->email, user->emailVerified };
}

void LinkServer::database(const httplib::Request& req, httplib::Response& res)
{
    QString raw = QString::fromStdString(req.path);
    raw.chop(5);
    QString why;
    const auto path = Database::parsePath(raw, &why);
    if (!path)
        return sendJson(res, 400, QJsonObject { { "error", why } });
    // A missing auth parameter reads as an empty string, which is treated as anonymous.
    const QString token = QString::fromStdString(req.get_param_value("auth"));

    if (req.method == "GET") {
        if (req.get_header_value("Accept").find("text/event-stream") != std::string::npos)
            return openStream(req, *path, token, res);
        std::unique_lock lock(mutex_);
        Reply refusal;
        const auto caller = callerLocked(token, &refusal);
        if (refusal.status)
            return sendJson(res, refusal.status, refusal.body);
        if (!Rules::mayRead(*path, caller))
            return sendJson(res, 401, errorBody("Permission denied"));
        // The value is taken while the lock is held and then stands on its own, so a large answer
        // can be encoded without holding up writers.
        const QJsonValue value = Database::present(db_.get(*path));
        lock.unlock();
        return sendJson(res, 200, value);
    }
    QString pushKey;
    // The byte array only points into req.body, which outlives the call.
    const Reply reply = write(QString::fromStdString(req.method), *path, token,
        QByteArray::fromRawData(req.body.data(), qsizetype(req.body.size())), &pushKey);
    sendJson(res, reply.status, reply.body);
}

// Turns any of the four writing methods into a list of path and value pairs and applies them all
// or not at all. Errors in the request itself are found before the lock is taken; rights and
// storage are dealt with under it.
LinkServer::Reply LinkServer::write(
    const QString& method, const QStringList& path, const QString& token, const QByteArray& body, QString* pushKey)
{
    std::vector<Write> writes;
    QJsonValue echo;
    bool patch = false;
    QString why;
    if (method == QLatin1String("DELETE")) {
        // Storing Null removes the value. echo stays Null as well, so the client receives null.
        writes.push_back({ path, QJsonValue() });
    } else {
        const auto value = parseValue(body.toStdString());
        if (!value)
            return { 400, errorBody("Invalid data; couldn't parse JSON object, array, or value.") };
        if (method == QLatin1String("PATCH")) {
            if (!value->isObject())
                return { 400, errorBody("Invalid data; couldn't parse JSON object. Are you sending a JSON object?") };
            patch = true;
            const QJsonObject o = value->toObject();
            QJsonObject written;
            for (auto it = o.begin(); it != o.end(); ++it) {
                // A patch key may itself be a path: patching /x with key a/b writes x/a/b and
                // leaves the other children of x and x/a alone.
                const auto sub = Database::parsePath(it.key(), &why);
                if (!sub || sub->isEmpty())
                    return { 400, QJsonObject { { "error", sub ? QStringLiteral("Invalid data; empty key.") : why } } };
                // The value is checked at the depth it will finally have: with two pieces in the
                // path and a/b as key, that is 4.
                const auto n = Database::normalize(it.value(), int(path.size() + sub->size()), &why);
                if (!n || path.size() + sub->size() > Database::maxDepth)
                    return { 400, QJsonObject { { "error", n ? QStringLiteral("Invalid path: too deep.") : why } } };
                writes.push_back({ path + *sub, *n });
                written.insert(it.key(), Database::present(*n));
            }
            // Overlapping paths such as a and a/b would make the result depend on the order of
            // writing. Two spellings of one path, such as a/b and /a/b, are caught too, since
            // equal paths are prefixes of each other.
            for (size_t i = 0; i < writes.size(); ++i)
                for (size_t j = 0; j < writes.size(); ++j)
                    if (i != j && isPrefix(writes[i].path, writes[j].path))
                        return { 400, errorBody("Invalid data; a patch names a path and a path inside it.") };
            echo = written;
        } else if (method == QLatin1String("PUT") || method == QLatin1String("POST")) {
            // POST stores the value under a new child key, one level below the request path; a
            // POST to a/b is therefore checked at depth 3.
            const int depth = int(path.size()) + (method == QLatin1String("POST") ? 1 : 0);
            const auto n = Database::normalize(*value, depth, &why);
            if (!n)
                return { 400, QJsonObject { { "error", why } } };
            writes.push_back({ path, *n });
            echo = Database::present(*n);
        } else {
            return { 405, errorBody("Method not allowed.") };
        }
    }

    std::lock_guard lock(mutex_);
    Reply refusal;
    const auto caller = callerLocked(token, &refusal);
    if (refusal.status)
        return refusal;
    if (method == QLatin1String("POST")) {
        *pushKey = db_.pushKey(nowMs());
        // The key is appended before the rules are asked, so they judge the new child's path and
        // not its parent's.
        writes.front().path.append(*pushKey);
        echo = QJsonObject { { "name", *pushKey } };
    }
    // The writes go to a copy, because the rules compare the tree before and after, and a refusal
    // must leave db_ unchanged.
    Database next = db_;
    for (const Write& w : writes)
        next.set(w.path, w.value);
    // Every path is judged against the complete result, so the values of one patch are seen
    // together, and a single refusal rejects them all.
    for (const Write& w : writes)
        if (!Rules::mayWrite(w.path, db_, next, caller))
            return { 401, errorBody("Permission denied") };
    // Kept for two uses: to undo the change if saving fails, and to let publishLocked find out
    // what really changed.
    const Database before = db_;
    db_ = next;
    if (!saveLocked()) {
        db_ = before;
        return { 500, errorBody("The data could not be saved.") };
    }
    // Streams hear of a change only after it is on disk, so none reports a value that was then
    // rolled back.
    publishLocked(before, writes, patch ? &path : nullptr);
    return { 200, echo };
}

void LinkServer::publishLocked(const Database& before, const std::vector<Write>& writes, const QStringList* patchBase)
{
    // The event a stream at `path` gets; empty when nothing it sees changed.
    auto eventFor = [&](const QStringList& path) -> std::string {
        // The stream sits at the patched path or above it. For a stream on a and a patch at a/b
        // with keys c and d/e, the event's path is /b and its data keys are c and d/e.
        if (patchBase && isPrefix(path, *patchBase)) {
            QJsonObject data;
            for (const Write& w : writes) {
                const QJsonValue now = db_.get(w.path);
                // Values written again unchanged are left out; if none changed, no event is sent.
                if (now != before.get(w.path))
                    data.insert(w.path.mid(patchBase->size()).join(u'/'), Database::present(now));
            }
            return data.isEmpty() ? std::string() : sseEvent("patch", putData(patchBase->mid(path.size()), data));
        }
        // Testing patchBase first also protects front(), since a patch with an empty object has no
        // writes. For a stream on a and a write to a/b/c the event's path is /b/c; removal sends
        // null as data.
        if (!patchBase && isPrefix(path, writes.front().path)) {
            const QStringList& at = writes.front().path;
            const QJsonValue now = db_.get(at);
            return now == before.get(at) ? std::string()
                                         : sseEvent("put", putData(at.mid(path.size()), Database::present(now)));
        }
        // A write above the stream's path, or a patch reaching into it from
        // above: report the stream's whole value when it changed.
        const QJsonValue now = db_.get(path);
        return now == before.get(path) ? std::string() : sseEvent("put", putData({}, Database::present(now)));
    };
    // Streams on one path share the same text, made once: values can be large.
    QHash<QStringList, std::shared_ptr<const std::string>> made;
    for (auto& s : streams_) {
        if (s->ended)
            continue;
        // Streams on the same path find the text already made and share it by pointer. An empty
        // text is stored too, so an unaffected path is compared only once.
        auto it = made.find(s->path);
        if (it == made.end())
            it = made.insert(s->path, std::make_shared<const std::string>(eventFor(s->path)));
        if ((*it)->empty())
            continue;
        queueLocked(*s, *it);
        s->wake.notify_all();
    }
}

void LinkServer::queueLocked(Stream& stream, std::shared_ptr<const std::string> event)
{
    // With 3 MiB waiting, a 2 MiB event exceeds the 4 MiB limit and the stream is dropped; the
    // same event into an empty queue is accepted.
    if (!stream.events.empty() && stream.queuedBytes + event->size() > maxQueuedEventBytes) {
        // The client does not read: let it go rather than hold every change
        // for it. It sees the connection end and may open a fresh stream.
        stream.events.clear();
        stream.queuedBytes = 0;
        stream.ended = true;
        // dropped tells pumpStream to break off, where ended alone lets it send what is queued and
        // finish the response properly.
        stream.dropped = true;
        return;
    }
    stream.queuedBytes += event->size();
    stream.events.push_back(std::move(event));
}

QString LinkServer::streamRefusalLocked(bool anonymous, const std::string& address) const
{
    // With 64 threads there are 56 stream slots: 14 for anonymous streams and the other 42 for
    // signed-in ones. Neither group can use the other's share.
    const int streamSlots = std::max(1, options_.threads - threadsKeptForRequests);
    const int anonymousSlots = std::max(1, streamSlots / anonymousShareDivisor);
    int signedIn = 0, anonymousOpen = 0, fromAddress = 0;
    // Counted afresh from the list each time, so no separate totals have to be kept in step when
    // streams end.
    for (const auto& s : streams_) {
        const bool a = s->token.isEmpty();
        signedIn += a ? 0 : 1;
        anonymousOpen += a ? 1 : 0;
        fromAddress += a && s->address == address ? 1 : 0;
    }
    if (!anonymous)
        return signedIn >= streamSlots - anonymousSlots ? QStringLiteral("Too many open streams.") : QString();
    // Tested before the anonymous total, so a client at its own limit is told so even when all
    // anonymous slots are taken.
    if (fromAddress >= anonymousStreamsPerAddress)
        return QStringLiteral("Too many open streams from this address.");
    return anonymousOpen >= anonymousSlots ? QStringLiteral("Too many open streams.") : QString();
}

// Returns the name of the event that must end the stream, or an empty string while it may go on. A
// token accepted at opening can expire or lose its account later, so it is verified again on every
// call.
QString LinkServer::streamProblemLocked(const Stream& stream) const
{
    std::optional<Caller> caller;
    if (!stream.token.isEmpty()) {
        Accounts::TokenProblem problem;
        const Accounts::User* user = accounts_.verify(stream.token, nowMs(), &problem);
        if (!user)
            return QStringLiteral("auth_revoked");
        caller = Caller { user->uid, user->email, user->emailVerified };
    }
    return Rules::mayRead(stream.path, caller) ? QString() : QStringLiteral("cancel");
}

void LinkServer::openStream(
    const httplib::Request& req, const QStringList& path, const QString& token, httplib::Response& res)
{
    auto stream = std::make_shared<Stream>();
    stream->path = path;
    stream->token = token;
    // Uses the gate's key, so the per-address limit treats an IPv6 network as one client here too.
    stream->address = GatedServer::addressKey(req.remote_addr);
    {
        std::lock_guard lock(mutex_);
        Reply refusal;
        const auto caller = callerLocked(token, &refusal);
        if (refusal.status)
            return sendJson(res, refusal.status, refusal.body);
        if (!Rules::mayRead(path, caller))
            return sendJson(res, 401, errorBody("Permission denied"));
        // Checked under the same lock as the registration below, so two requests cannot both take
        // the last slot.
        const QString tooMany = streamRefusalLocked(token.isEmpty(), stream->address);
        if (!tooMany.isEmpty())
            return sendJson(res, 503, QJsonObject { { "error", tooMany } });
        // The first event and the registration happen under one lock, so no
        // change falls between them.
        queueLocked(*stream,
            std::make_shared<const std::string>(sseEvent("put", putData({}, Database::present(db_.get(path))))));
        streams_.push_back(stream);
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    // Both callbacks hold the shared pointer, so the stream outlives its removal from the list.
    // The second one runs when the response is finished, whether or not it succeeded, and frees
    // the slot.
    res.set_chunked_content_provider(
        "text/event-stream", [this, stream](size_t, httplib::DataSink& sink) { return pumpStream(stream, sink); },
        [this, stream](bool) {
            std::lock_guard lock(mutex_);
            streams_.remove(stream);
        });
}

// Stays in this call for the whole life of the stream, holding a worker thread. It returns true
// after a proper end; false makes cpp-httplib abandon the connection.
bool LinkServer::pumpStream(const std::shared_ptr<Stream>& stream, httplib::DataSink& sink)
{
    using Clock = std::chrono::steady_clock;
    const auto keepAlive = std::chrono::seconds(options_.keepAliveSeconds);
    auto nextKeepAlive = Clock::now() + keepAlive;
    auto nextProbe = Clock::now() + probeInterval;
    // Expects the lock held and gives it back held, even on failure, but lets go of it while
    // writing so a slow client does not stall the server. The stream may have changed meanwhile,
    // which is why the loop starts over after sending.
    auto send = [&](std::unique_lock<std::mutex>& lock, const std::string& text) {
        lock.unlock();
        // In slices: the server copies each write into a chunk of its own,
        // and a large value should not be copied whole for every stream.
        constexpr size_t slice = 64 * 1024;
        bool ok = true;
        // A text of 150 KiB goes out as 64, 64 and 22 KiB, stopping at the first slice that fails.
        for (size_t at = 0; ok && at < text.size(); at += slice)
            ok = sink.write(text.data() + at, std::min(slice, text.size() - at));
        lock.lock();
        return ok;
    };

    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_)
            return false;
        if (!stream->ended) {
            // Rights are checked before anything queued is sent, so a caller who has lost access
            // is noticed at the next pass.
            const QString problem = streamProblemLocked(*stream);
            if (!problem.isEmpty()) {
                // Added directly, past the size limit of queueLocked, so the reason for the end
                // cannot itself cause the stream to be dropped.
                stream->events.push_back(std::make_shared<const std::string>(problem == QLatin1String("cancel")
                        ? sseEvent("cancel", QStringLiteral("Permission denied"))
                        : sseEvent("auth_revoked", QStringLiteral("credential is no longer valid"))));
                // From here on publishLocked skips this stream, which makes the event just added
                // the last one.
                stream->ended = true;
            }
        }
        if (stream->dropped)
            return false;
        if (!stream->events.empty()) {
            std::deque<std::shared_ptr<const std::string>> out;
            // The queue is emptied by swapping, so new events can be added while these are being
            // written. Events on their way out no longer count towards the limit.
            out.swap(stream->events);
            stream->queuedBytes = 0;
            for (const auto& e : out)
                if (!send(lock, *e))
                    return false;
            // More events may have come in during the writes; they are sent before the stream is
            // ended or put to sleep.
            continue;
        }
        if (stream->ended) {
            lock.unlock();
            // Reached once the queue is empty, so the closing event has gone out before the
            // response is completed. The lock is released first because finishing may write to the
            // client.
            sink.done();
            return true;
        }
        const auto now = Clock::now();
        if (now >= nextKeepAlive) {
            if (!send(lock, sseEvent("keep-alive", QJsonValue())))
                return false;
            nextKeepAlive = now + keepAlive;
            // A keep-alive tests the connection just as well, so the next probe is put off with
            // it.
            nextProbe = now + probeInterval;
            continue;
        }
        if (now >= nextProbe) {
            // A comment line: ignored by readers, but a write to a client that
            // has gone fails and frees this thread.
            if (!send(lock, ":\n"))
                return false;
            nextProbe = now + probeInterval;
            continue;
        }
        // The wait is at most a second, so an expired token is noticed soon even when no data
        // changes. An early or spurious wake-up does no harm, as the loop checks everything again.
        stream->wake.wait_until(lock, std::min({ nextKeepAlive, nextProbe, now + std::chrono::seconds(1) }));
    }
}
