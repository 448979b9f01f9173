#pragma once

// Loopback servers the tests of the large-body client and of proxies share:
// a raw TCP server handing each connection to the test, an HTTP/1.1 server
// that answers each request (plain or TLS, with a certificate authority of
// the test's own), a CONNECT proxy that records where it was asked to go,
// and environment variables set for one test and put back after it.
#include <QByteArray>
#include <QFile>
#include <QString>
#include <arpa/inet.h>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace cloudtest {

// A server on an IPv4 address of this computer (loopback unless told) that
// hands each connection to the test's function on a thread of its own.
class RawServer {
public:
    using Serve = std::function<void(int fd)>;

    explicit RawServer(Serve serve, in_addr_t address = htonl(INADDR_LOOPBACK))
        : serve_(std::move(serve))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 16);
        socklen_t n = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return;
                std::lock_guard lock(mutex_);
                ++accepted_;
                fds_.push_back(fd);
                threads_.emplace_back([this, fd] {
                    // TLS writes with write(): a client that hung up must not
                    // end the test with SIGPIPE.
                    sigset_t pipe;
                    sigemptyset(&pipe);
                    sigaddset(&pipe, SIGPIPE);
                    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
                    serve_(fd);
                });
            }
        });
    }
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;
    ~RawServer()
    {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (int fd : fds_)
            ::shutdown(fd, SHUT_RDWR);
        for (auto& t : threads_)
            t.join();
        for (int fd : fds_)
            ::close(fd);
    }

    quint16 port() const { return port_; }
    int accepted()
    {
        std::lock_guard lock(mutex_);
        return accepted_;
    }

private:
    Serve serve_;
    int listener_ = -1;
    quint16 port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    int accepted_ = 0;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
};

using Receive = std::function<ssize_t(char*, size_t)>;

struct Seen {
    std::string head;
    std::string body;
};

// One request as a client sends it: the head, then Content-Length bytes.
inline std::optional<Seen> readRequest(const Receive& receive, std::string& buffer)
{
    char chunk[65536];
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = receive(chunk, sizeof chunk);
        if (n <= 0)
            return std::nullopt;
        buffer.append(chunk, size_t(n));
    }
    Seen seen { buffer.substr(0, end + 4), {} };
    buffer.erase(0, end + 4);
    std::string lower = seen.head;
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find("\r\ncontent-length: ");
    const size_t length = at == std::string::npos ? 0 : size_t(std::atoll(lower.c_str() + at + 18));
    while (buffer.size() < length) {
        const ssize_t n = receive(chunk, sizeof chunk);
        if (n <= 0)
            return std::nullopt;
        buffer.append(chunk, size_t(n));
    }
    seen.body = buffer.substr(0, length);
    buffer.erase(0, length);
    return seen;
}

// The names of a request head's header lines, in lower case and in order.
inline std::vector<std::string> headerNames(const std::string& head)
{
    std::vector<std::string> names;
    size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const size_t end = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, end - at - 2);
        if (const size_t colon = line.find(':'); colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& c : name)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            names.push_back(name);
        }
        at = end;
    }
    return names;
}

inline Receive plain(int fd)
{
    return [fd](char* data, size_t size) { return ::recv(fd, data, size, 0); };
}

inline void sendAll(int fd, const std::string& bytes)
{
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// A certificate signed by its own key, valid for `names` (a subjectAltName
// value): the authority a test trusts or not.
struct Identity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;

    explicit Identity(const char* names = "DNS:localhost")
    {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(
            name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        for (const auto& [nid, value] :
            { std::pair { NID_subject_alt_name, names }, std::pair { NID_basic_constraints, "critical,CA:TRUE" } }) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(cert, key, EVP_sha256());
    }
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;
    ~Identity()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
    }

    QByteArray pem() const
    {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        QByteArray out(data, qsizetype(size));
        BIO_free(bio);
        return out;
    }

    bool writeTo(const QString& path) const
    {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(pem()) == pem().size();
    }
};

// An HTTP/1.1 server (on loopback unless told) that answers every request
// of a kept-alive connection with what `answer` gives, over TLS with
// `identity` when given.
class AnsweringServer {
public:
    using Answer = std::function<std::string(const Seen&)>;

    explicit AnsweringServer(
        Answer answer, const Identity* identity = nullptr, in_addr_t address = htonl(INADDR_LOOPBACK))
        : answer_(std::move(answer))
    {
        if (identity) {
            tls_.reset(SSL_CTX_new(TLS_server_method()));
            SSL_CTX_use_certificate(tls_.get(), identity->cert);
            SSL_CTX_use_PrivateKey(tls_.get(), identity->key);
        }
        server_.emplace([this](int fd) { serve(fd); }, address);
    }

    quint16 port() const { return server_->port(); }
    std::vector<Seen> seen()
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    void serve(int fd)
    {
        SSL* ssl = nullptr;
        Receive receive = plain(fd);
        std::function<void(const std::string&)> send = [fd](const std::string& s) { sendAll(fd, s); };
        if (tls_) {
            ssl = SSL_new(tls_.get());
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                return;
            }
            receive = [ssl](char* data, size_t size) -> ssize_t { return SSL_read(ssl, data, int(size)); };
            send = [ssl](const std::string& s) { SSL_write(ssl, s.data(), int(s.size())); };
        }
        std::string buffer;
        while (const auto request = readRequest(receive, buffer)) {
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(*request);
            }
            send(answer_(*request));
        }
        if (ssl)
            SSL_free(ssl);
    }

    Answer answer_;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls_ { nullptr, SSL_CTX_free };
    std::mutex mutex_;
    std::vector<Seen> seen_;
    // Last: its threads use everything above, and it joins them as it goes.
    std::optional<RawServer> server_;
};

// An HTTP proxy that takes only CONNECT: it records "host:port", connects
// there and relays bytes both ways until either side closes. It stands in
// for the internet too: a host given by name is this computer's loopback,
// so a test's server can play any host (a client behind a proxy never looks
// the name up itself); an IPv4 address is that address.
class ConnectProxy {
public:
    ConnectProxy()
    {
        server_.emplace([this](int fd) { serve(fd); });
    }
    ~ConnectProxy()
    {
        {
            // Ends the relays still waiting on a server that keeps its
            // connection open; the client side is shut by the RawServer.
            std::lock_guard lock(mutex_);
            closing_ = true;
            for (int fd : upstream_)
                ::shutdown(fd, SHUT_RDWR);
        }
        server_.reset();
        for (int fd : upstream_)
            ::close(fd);
    }

    quint16 port() const { return server_->port(); }
    QByteArray address() const { return "http://127.0.0.1:" + QByteArray::number(port()); }
    std::vector<std::string> targets()
    {
        std::lock_guard lock(mutex_);
        return targets_;
    }

private:
    static void relay(int from, int to, std::string first = {})
    {
        if (!first.empty())
            sendAll(to, first);
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(from, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            if (::send(to, chunk, size_t(n), MSG_NOSIGNAL) != n)
                break;
        }
        ::shutdown(to, SHUT_WR);
    }

    void serve(int fd)
    {
        std::string buffer;
        char chunk[4096];
        size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return;
            buffer.append(chunk, size_t(n));
        }
        const std::string line = buffer.substr(0, buffer.find("\r\n"));
        const std::string rest = buffer.substr(end + 4);
        if (line.rfind("CONNECT ", 0) != 0) {
            sendAll(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        const std::string target = line.substr(8, line.find(' ', 8) - 8);
        const size_t colon = target.rfind(':');
        const int upstream = connectTo(target.substr(0, colon), target.substr(colon + 1));
        {
            std::lock_guard lock(mutex_);
            targets_.push_back(target);
            if (upstream >= 0 && !closing_)
                upstream_.push_back(upstream);
            else if (upstream >= 0) {
                ::close(upstream);
                return;
            }
        }
        if (upstream < 0) {
            sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        std::thread back([fd, upstream] { relay(upstream, fd); });
        relay(fd, upstream, rest);
        back.join();
    }

    static int connectTo(const std::string& host, const std::string& port)
    {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(quint16(std::atoi(port.c_str())));
        if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return fd;
        if (fd >= 0)
            ::close(fd);
        return -1;
    }

    std::mutex mutex_;
    bool closing_ = false;
    std::vector<std::string> targets_;
    std::vector<int> upstream_;
    std::optional<RawServer> server_;
};

// Sets (or, for nullopt, unsets) environment variables for one scope and
// puts back what was there before.
class ScopedEnvironment {
public:
    using Values = std::vector<std::pair<const char*, std::optional<QByteArray>>>;

    explicit ScopedEnvironment(const Values& values)
    {
        for (const auto& [name, value] : values) {
            saved_.push_back(
                { name, qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt });
            if (value)
                qputenv(name, *value);
            else
                qunsetenv(name);
        }
    }
    ScopedEnvironment(std::initializer_list<Values::value_type> values)
        : ScopedEnvironment(Values(values))
    {
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                qputenv(it->first, *it->second);
            else
                qunsetenv(it->first);
        }
    }

private:
    Values saved_;
};

} // namespace cloudtest
