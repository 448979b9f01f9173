#include "body_client.h"

#include "cloud/answer_reader.h"
#include "cloud/cloud_address.h"
#include "platform/clock.h"
#include "service/cloud.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

// How often a wait looks at the clock and the cancel flag.
constexpr int pollSliceMs = 50;
// Idle connections kept per thread, newest last.
constexpr size_t keptLimit = 4;
constexpr qsizetype readSize = 64 * 1024;
// Largest piece handed to one SSL_write (it takes an int).
constexpr qsizetype tlsWriteLimit = 1 << 24;
// For a request that names no transfer time-out.
constexpr double defaultIdleSeconds = 120;

std::atomic<int> opened { 0 };
std::atomic<bool> stopping { false };

Cloud::NetworkError failure(QNetworkReply::NetworkError code)
{
    return Cloud::NetworkError::fromCode(int(code));
}

// The process's TLS settings, made on first use; each connection holds its
// own reference, so reloading never pulls one from under a connection.
std::mutex contextLock;
SSL_CTX* sharedContext = nullptr;

SSL_CTX* makeContext()
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Partial writes let a large body go out as the socket takes it; the
    // same buffer is always offered again after a retry.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    static const unsigned char alpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn - 1);
    return ctx;
}

SSL* newSession()
{
    std::lock_guard lock(contextLock);
    if (!sharedContext)
        sharedContext = makeContext();
    return sharedContext ? SSL_new(sharedContext) : nullptr;
}

// OpenSSL writes to its socket with write(), which raises SIGPIPE on a
// closed connection; the signal stays blocked on the threads that call us.
void blockBrokenPipe()
{
    thread_local bool blocked = false;
    if (blocked)
        return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    blocked = true;
}

struct Connection {
    QByteArray origin;
    int fd = -1;
    SSL* ssl = nullptr;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection()
    {
        if (ssl)
            SSL_free(ssl);
        if (fd >= 0)
            ::close(fd);
    }
};

thread_local std::vector<std::unique_ptr<Connection>> kept;

// Time-outs of one request: it fails when nothing moved for `idle` seconds
// or when it is cancelled.
class Deadline {
public:
    Deadline(double idle, const std::atomic<bool>& cancelled)
        : idle_(idle)
        , cancelled_(cancelled)
        , last_(platform::Clock::monotonic())
    {
    }

    void moved() { last_ = platform::Clock::monotonic(); }

    // Waits until `fd` is ready for `events` (or failed, which the next call
    // on it reports).
    void wait(int fd, short events) const
    {
        for (;;) {
            if (cancelled_.load() || stopping.load())
                throw failure(QNetworkReply::OperationCanceledError);
            if (platform::Clock::monotonic().since(last_) >= idle_)
                throw failure(QNetworkReply::TimeoutError);
            pollfd p { fd, events, 0 };
            const int n = ::poll(&p, 1, pollSliceMs);
            if (n > 0)
                return;
            if (n < 0 && errno != EINTR)
                throw failure(QNetworkReply::UnknownNetworkError);
        }
    }

private:
    double idle_;
    const std::atomic<bool>& cancelled_;
    platform::Instant last_;
};

bool tokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool token(QByteArrayView v)
{
    return !v.isEmpty() && std::all_of(v.begin(), v.end(), tokenChar);
}

bool fieldText(QByteArrayView v)
{
    return std::none_of(v.begin(), v.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7f;
    });
}

bool sameName(QByteArrayView a, QByteArrayView b)
{
    return a.size() == b.size() && QByteArray(a.data(), a.size()).toLower() == QByteArray(b.data(), b.size()).toLower();
}

// Headers this client writes itself or that would change how the
// connection is framed.
bool ownHeader(QByteArrayView name)
{
    for (const char* own : { "Host", "Content-Length", "Transfer-Encoding", "Connection", "Expect", "TE", "Upgrade",
             "Keep-Alive", "Proxy-Connection" })
        if (sameName(name, own))
            return true;
    return false;
}

bool secure(const QUrl& url)
{
    return url.scheme() == QLatin1String("https");
}

QByteArray hostPart(const QUrl& url)
{
    return url.host(QUrl::FullyEncoded).toLatin1();
}

int portOf(const QUrl& url)
{
    return url.port(secure(url) ? 443 : 80);
}

QByteArray target(const QUrl& url)
{
    QByteArray t = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (!t.startsWith('/'))
        t.prepend('/');
    return t;
}

QByteArray requestHead(const QNetworkRequest& request, const QByteArray& method, qsizetype length)
{
    const QUrl url = request.url();
    QByteArray host = hostPart(url);
    if (host.contains(':'))
        host = '[' + host + ']';
    if (portOf(url) != (secure(url) ? 443 : 80))
        host += ':' + QByteArray::number(portOf(url));
    QByteArray head = method + ' ' + target(url) + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const QByteArray& name : request.rawHeaderList())
        if (!ownHeader(name))
            head += name + ": " + request.rawHeader(name) + "\r\n";
    head += "Content-Length: " + QByteArray::number(length) + "\r\n\r\n";
    return head;
}

void handshake(Connection& c, const QByteArray& host, Deadline& deadline)
{
    c.ssl = newSession();
    if (!c.ssl || SSL_set_fd(c.ssl, c.fd) != 1)
        throw failure(QNetworkReply::SslHandshakeFailedError);
    unsigned char address[16];
    const bool literal
        = inet_pton(AF_INET, host.constData(), address) == 1 || inet_pton(AF_INET6, host.constData(), address) == 1;
    if (literal) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c.ssl), host.constData()) != 1)
            throw failure(QNetworkReply::SslHandshakeFailedError);
    } else {
        SSL_set_hostflags(c.ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set_tlsext_host_name(c.ssl, host.constData()) != 1 || SSL_set1_host(c.ssl, host.constData()) != 1)
            throw failure(QNetworkReply::SslHandshakeFailedError);
    }
    for (;;) {
        ERR_clear_error();
        const int r = SSL_connect(c.ssl);
        if (r == 1)
            break;
        const int e = SSL_get_error(c.ssl, r);
        if (e == SSL_ERROR_WANT_READ)
            deadline.wait(c.fd, POLLIN);
        else if (e == SSL_ERROR_WANT_WRITE)
            deadline.wait(c.fd, POLLOUT);
        else
            throw failure(QNetworkReply::SslHandshakeFailedError);
    }
    if (SSL_get_verify_result(c.ssl) != X509_V_OK)
        throw failure(QNetworkReply::SslHandshakeFailedError);
    deadline.moved();
}

std::unique_ptr<Connection> connectTo(const QUrl& url, const QByteArray& origin, Deadline& deadline)
{
    const QByteArray host = hostPart(url);
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.constData(), QByteArray::number(portOf(url)).constData(), &hints, &found) != 0 || !found)
        throw failure(QNetworkReply::HostNotFoundError);
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
    auto code = QNetworkReply::ConnectionRefusedError;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        auto c = std::make_unique<Connection>();
        c->origin = origin;
        c->fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (c->fd < 0)
            continue;
        const int one = 1;
        ::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int error = 0;
        if (::connect(c->fd, a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                error = errno;
            } else {
                deadline.wait(c->fd, POLLOUT);
                socklen_t n = sizeof error;
                ::getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &error, &n);
            }
        }
        if (error != 0) {
            code = error == ECONNREFUSED ? QNetworkReply::ConnectionRefusedError : QNetworkReply::UnknownNetworkError;
            continue;
        }
        deadline.moved();
        ++opened;
        if (secure(url))
            handshake(*c, host, deadline);
        return c;
    }
    throw failure(code);
}

// A kept connection to `origin` that the server has not closed meanwhile.
std::unique_ptr<Connection> takeKept(const QByteArray& origin)
{
    for (auto it = kept.rbegin(); it != kept.rend();) {
        if ((*it)->origin != origin) {
            ++it;
            continue;
        }
        std::unique_ptr<Connection> c = std::move(*it);
        it = decltype(it)(kept.erase(std::next(it).base()));
        pollfd p { c->fd, POLLIN, 0 };
        if (::poll(&p, 1, 0) == 0)
            return c;
        if (c->ssl && !(p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            // TLS sends session tickets after the handshake; reading them
            // is no sign of a closed connection, anything else is.
            char byte;
            ERR_clear_error();
            const int r = SSL_peek(c->ssl, &byte, 1);
            if (r <= 0 && SSL_get_error(c->ssl, r) == SSL_ERROR_WANT_READ)
                return c;
        }
    }
    return nullptr;
}

void keep(std::unique_ptr<Connection> c)
{
    kept.push_back(std::move(c));
    if (kept.size() > keptLimit)
        kept.erase(kept.begin());
}

void writePlain(Connection& c, QByteArrayView head, QByteArrayView body, Deadline& deadline)
{
    const qsizetype total = head.size() + body.size();
    qsizetype done = 0;
    while (done < total) {
        iovec parts[2];
        int count = 0;
        if (done < head.size()) {
            parts[count++] = { const_cast<char*>(head.data() + done), size_t(head.size() - done) };
            parts[count++] = { const_cast<char*>(body.data()), size_t(body.size()) };
        } else {
            const qsizetype at = done - head.size();
            parts[count++] = { const_cast<char*>(body.data() + at), size_t(body.size() - at) };
        }
        msghdr message {};
        message.msg_iov = parts;
        message.msg_iovlen = size_t(count);
        const ssize_t n = ::sendmsg(c.fd, &message, MSG_NOSIGNAL);
        if (n > 0) {
            done += n;
            deadline.moved();
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            deadline.wait(c.fd, POLLOUT);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            throw failure(QNetworkReply::RemoteHostClosedError);
        }
    }
}

void writeSecure(Connection& c, QByteArrayView bytes, Deadline& deadline)
{
    while (!bytes.isEmpty()) {
        ERR_clear_error();
        const int n = SSL_write(c.ssl, bytes.data(), int(std::min(bytes.size(), tlsWriteLimit)));
        if (n > 0) {
            bytes = bytes.sliced(n);
            deadline.moved();
            continue;
        }
        const int e = SSL_get_error(c.ssl, n);
        if (e == SSL_ERROR_WANT_WRITE)
            deadline.wait(c.fd, POLLOUT);
        else if (e == SSL_ERROR_WANT_READ)
            deadline.wait(c.fd, POLLIN);
        else
            throw failure(QNetworkReply::RemoteHostClosedError);
    }
}

// Some bytes of the answer into `buffer`; 0 when the server closed cleanly.
qsizetype readSome(Connection& c, char* buffer, qsizetype size, Deadline& deadline)
{
    for (;;) {
        if (c.ssl) {
            ERR_clear_error();
            const int n = SSL_read(c.ssl, buffer, int(size));
            if (n > 0)
                return n;
            const int e = SSL_get_error(c.ssl, n);
            if (e == SSL_ERROR_WANT_READ)
                deadline.wait(c.fd, POLLIN);
            else if (e == SSL_ERROR_WANT_WRITE)
                deadline.wait(c.fd, POLLOUT);
            else if (e == SSL_ERROR_ZERO_RETURN)
                return 0;
            else
                // Includes an end without close_notify, which could cut a body.
                throw failure(QNetworkReply::RemoteHostClosedError);
        } else {
            const ssize_t n = ::recv(c.fd, buffer, size_t(size), 0);
            if (n >= 0)
                return n;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                deadline.wait(c.fd, POLLIN);
            else if (errno != EINTR)
                throw failure(QNetworkReply::RemoteHostClosedError);
        }
    }
}

struct Read {
    CloudHTTP::Reply reply;
    bool reusable = false;
};

Read readAnswer(Connection& c, bool bodiless, Deadline& deadline, bool& started)
{
    AnswerReader reader(BodyClient::answerCap, bodiless);
    QByteArray buffer(readSize, Qt::Uninitialized);
    bool extra = false;
    while (reader.state() == AnswerReader::State::head || reader.state() == AnswerReader::State::body) {
        const qsizetype n = readSome(c, buffer.data(), buffer.size(), deadline);
        if (n == 0) {
            reader.closed();
            break;
        }
        deadline.moved();
        started = true;
        // Bytes past the answer were never asked for: the connection ends.
        if (reader.feed(QByteArrayView(buffer.constData(), n)) < n)
            extra = true;
    }
    if (reader.state() != AnswerReader::State::done)
        throw failure(reader.started() ? QNetworkReply::ProtocolFailure : QNetworkReply::RemoteHostClosedError);
    Read out;
    out.reply.status = reader.status();
    out.reply.body = reader.body();
    out.reply.location = reader.header("Location");
    out.reply.range = reader.header("Range");
    out.reply.contentType = reader.header("Content-Type");
    out.reply.overflow = reader.overflow();
    out.reusable = reader.reusable() && !extra;
    return out;
}

} // namespace

bool BodyClient::handles(const QNetworkRequest& request, const QByteArray& method)
{
    const QUrl url = request.url();
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty())
        return false;
    if (url.scheme() == QLatin1String("http")) {
        if (!CloudAddress::allowed(CloudProvider::google, url) && !CloudAddress::allowed(CloudProvider::dropbox, url))
            return false;
    } else if (!secure(url)) {
        return false;
    }
    const QByteArray t = target(url);
    if (std::any_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
        return false;
    if (!token(method))
        return false;
    for (const QByteArray& name : request.rawHeaderList())
        if (!token(name) || !fieldText(request.rawHeader(name)))
            return false;
    return true;
}

CloudHTTP::Reply BodyClient::exchange(const QNetworkRequest& request, const QByteArray& method, const QByteArray& body,
    const std::atomic<bool>& cancelled)
{
    blockBrokenPipe();
    const QUrl url = request.url();
    const QByteArray origin = url.scheme().toLatin1() + "://" + hostPart(url) + ':' + QByteArray::number(portOf(url));
    const int timeoutMs = request.transferTimeout();
    Deadline deadline(timeoutMs > 0 ? timeoutMs / 1000.0 : defaultIdleSeconds, cancelled);
    const QByteArray head = requestHead(request, method, body.size());
    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<Connection> c = attempt == 0 ? takeKept(origin) : nullptr;
        const bool reused = c != nullptr;
        if (!c)
            c = connectTo(url, origin, deadline);
        bool started = false;
        try {
            bool sent = true;
            try {
                if (c->ssl) {
                    writeSecure(*c, head, deadline);
                    writeSecure(*c, body, deadline);
                } else {
                    writePlain(*c, head, body, deadline);
                }
            } catch (const Cloud::NetworkError& e) {
                // A server may answer and close before taking the whole body:
                // its answer, when it arrived, is still the answer.
                if (e.code() != QNetworkReply::RemoteHostClosedError)
                    throw;
                sent = false;
            }
            Read read = readAnswer(*c, method == "HEAD", deadline, started);
            if (read.reusable && sent)
                keep(std::move(c));
            return std::move(read.reply);
        } catch (const Cloud::NetworkError& e) {
            // A kept connection the server closed while idle, before a byte
            // of this answer: once more on a new one.
            const bool stale = reused && !started && e.code() != QNetworkReply::TimeoutError
                && e.code() != QNetworkReply::OperationCanceledError;
            if (!stale)
                throw;
        }
    }
}

void BodyClient::closeConnections()
{
    kept.clear();
}

void BodyClient::reloadTrust()
{
    std::lock_guard lock(contextLock);
    if (sharedContext)
        SSL_CTX_free(sharedContext);
    sharedContext = nullptr;
}

int BodyClient::connectionsOpened()
{
    return opened.load();
}

void BodyClient::shutDown()
{
    stopping = true;
}
