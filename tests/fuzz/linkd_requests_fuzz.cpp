// Requests to kestrove-linkd, handed to the server's own routing as the HTTP
// server would after reading them: database paths with their query, JSON
// bodies, identity operations, action pages and event streams. An input is a
// short script of requests separated by lines of "%%"; each is a request
// line, header lines, an empty line and the body. $TOKEN, $UID, $REFRESH and
// $OOB stand for the latest ID token, user id, refresh token and mailed code,
// so a script gets past sign-in as a client does.
#include "fuzz_support.h"
#include "link_server.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>
#include <httplib.h>
#include <mutex>
#include <thread>

namespace {

constexpr int maxRequests = 24;
constexpr int maxStreams = 4;

QTemporaryDir* folder;

struct Names {
    std::string token, uid, refresh, oob;
};

void replaceAll(std::string& s, const std::string& from, const std::string& to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// The request as the HTTP server hands it to a handler: method, path decoded,
// query split into parameters, headers, body.
std::optional<httplib::Request> parseRequest(std::string text, const Names& names)
{
    replaceAll(text, "$TOKEN", names.token);
    replaceAll(text, "$UID", names.uid);
    replaceAll(text, "$REFRESH", names.refresh);
    replaceAll(text, "$OOB", names.oob);
    httplib::Request req;
    const size_t headEnd = text.find("\n\n");
    const std::string head = text.substr(0, headEnd);
    req.body = headEnd == std::string::npos ? std::string() : text.substr(headEnd + 2);
    size_t lineEnd = head.find('\n');
    const std::string line = head.substr(0, lineEnd);
    const size_t space = line.find(' ');
    if (space == std::string::npos)
        return std::nullopt;
    req.method = line.substr(0, space);
    req.target = line.substr(space + 1);
    if (const size_t version = req.target.find(' '); version != std::string::npos)
        req.target.resize(version);
    const size_t query = req.target.find('?');
    req.path = httplib::detail::decode_url(req.target.substr(0, query), false);
    if (query != std::string::npos)
        httplib::detail::parse_query_text(req.target.substr(query + 1), req.params);
    while (lineEnd != std::string::npos) {
        const size_t next = head.find('\n', lineEnd + 1);
        const std::string header = head.substr(lineEnd + 1, next - lineEnd - 1);
        lineEnd = next;
        const size_t colon = header.find(':');
        if (colon == std::string::npos)
            continue;
        const size_t value = header.find_first_not_of(' ', colon + 1);
        req.headers.emplace(header.substr(0, colon), value == std::string::npos ? "" : header.substr(value));
    }
    return req;
}

// An event stream served as the HTTP server serves it: its provider called on
// a thread of its own until it ends, each event a line "event: NAME" and a
// line "data: JSON".
struct Stream {
    httplib::Response res;
    std::mutex mutex;
    std::string written;
    bool done = false;
    std::thread thread;

    void run()
    {
        httplib::DataSink sink;
        sink.write = [this](const char* data, size_t n) {
            std::lock_guard lock(mutex);
            written.append(data, n);
            return true;
        };
        sink.is_writable = [] { return true; };
        sink.done = [this] { done = true; };
        size_t offset = 0;
        while (!done && res.content_provider_(offset, 0, sink))
            offset = written.size();
    }
};

void checkEvents(const std::string& written)
{
    size_t at = 0;
    while (at < written.size()) {
        const size_t end = written.find("\n\n", at);
        FUZZ_CHECK(end != std::string::npos);
        const std::string event = written.substr(at, end - at);
        at = end + 2;
        if (event == ":")
            continue;
        FUZZ_CHECK(event.rfind("event: ", 0) == 0);
        const size_t data = event.find("\ndata: ");
        FUZZ_CHECK(data != std::string::npos);
        FUZZ_CHECK(event.find('\n', data + 1) == std::string::npos);
        const QByteArray json = QByteArray::fromStdString("[" + event.substr(data + 7) + "]");
        QJsonParseError error;
        QJsonDocument::fromJson(json, &error);
        FUZZ_CHECK(error.error == QJsonParseError::NoError);
    }
}

void learnNames(const httplib::Response& res, Names& names, const QString& mailFile)
{
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(res.body)).object();
    for (const auto& [key, name] : { std::pair { "idToken", &names.token }, std::pair { "id_token", &names.token },
             std::pair { "localId", &names.uid }, std::pair { "refreshToken", &names.refresh } }) {
        const QString value = body.value(QLatin1String(key)).toString();
        if (!value.isEmpty())
            *name = value.toStdString();
    }
    QFile mail(mailFile);
    if (mail.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = mail.readAll().trimmed().split('\n');
        const QString link = QJsonDocument::fromJson(lines.last()).object().value("link").toString();
        const QString code = QUrlQuery(QUrl(link)).queryItemValue(QStringLiteral("oobCode"));
        if (!code.isEmpty())
            names.oob = code.toStdString();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    folder = new QTemporaryDir;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString dataFile = folder->filePath(QStringLiteral("linkd.json"));
    const QString mailFile = folder->filePath(QStringLiteral("linkd.mail"));
    QFile::remove(dataFile);
    QFile::remove(mailFile);
    LinkServer::Options options;
    options.dataFile = dataFile;
    options.mailFile = mailFile;
    options.threads = maxStreams + 8;
    options.keepAliveSeconds = 1;
    options.passwordIterations = 1000;
    LinkServer server(options);
    QString error;
    FUZZ_CHECK(server.load(&error));

    const std::string script(reinterpret_cast<const char*>(data), size);
    Names names;
    std::vector<std::unique_ptr<Stream>> streams;
    size_t at = 0;
    for (int n = 0; n < maxRequests && at <= script.size(); ++n) {
        size_t end = script.find("\n%%\n", at);
        if (end == std::string::npos)
            end = script.size();
        const std::string text = script.substr(at, end - at);
        at = end + 4;
        auto req = parseRequest(text, names);
        if (!req)
            continue;
        auto stream = std::make_unique<Stream>();
        try {
            server.handle(*req, stream->res);
        } catch (const std::exception&) {
            // The HTTP server answers 500 to a handler that throws.
            continue;
        }
        if (stream->res.content_provider_) {
            if (streams.size() >= size_t(maxStreams))
                continue;
            Stream* s = stream.get();
            s->thread = std::thread([s] { s->run(); });
            streams.push_back(std::move(stream));
            continue;
        }
        FUZZ_CHECK(stream->res.status >= 200 && stream->res.status < 600);
        learnNames(stream->res, names, mailFile);
    }
    // Ending the server ends every stream, as when the process stops.
    server.stop();
    for (auto& s : streams) {
        s->thread.join();
        checkEvents(s->written);
    }
    return 0;
}
