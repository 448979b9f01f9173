#include "body_client.h"

#include "cloud/cloud_address.h"
#include "platform/clock.h"
#include "service/cloud.h"

#include <QHostAddress>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>

namespace {

// How often a transfer looks at the clock and the cancel flag when nothing
// happens on its connection.
constexpr int pollSliceMs = 50;
// Idle connections kept per thread.
constexpr long keptLimit = 4;
// libcurl copies a body into its upload buffer before each send; a large
// buffer makes for few sends (and few turns of the loop below) per chunk.
constexpr long uploadBufferSize = 1 << 20;
// For a request that names no transfer time-out.
constexpr double defaultIdleSeconds = 120;
// libcurl's receive buffer: what one call of the body callback brings at most.
constexpr long receiveBufferSize = 256 << 10;

std::atomic<int> opened { 0 };
std::atomic<bool> stopping { false };
std::atomic<qint64> held { 0 };
std::atomic<qint64> peak { 0 };

void addHeld(qint64 bytes)
{
    const qint64 now = held.fetch_add(bytes) + bytes;
    qint64 seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) { }
}

Cloud::NetworkError failure(QNetworkReply::NetworkError code)
{
    return Cloud::NetworkError::fromCode(int(code));
}

void initialiseOnce()
{
    // curl_global_init is not safe to run twice at once; a function-local
    // static runs it exactly once whichever thread comes first.
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (initialised != CURLE_OK)
        throw failure(QNetworkReply::UnknownNetworkError);
}

// The trusted certificates: libcurl reads its built-in bundle and folder
// unless told otherwise, so the variables OpenSSL itself honours are passed
// on. Read once, and again on reloadTrust(); `generation` counts the reloads.
struct Trust {
    QByteArray file;
    QByteArray dir;
    int generation = 0;
};

std::mutex trustLock;
std::optional<Trust> trust;
int trustGeneration = 0;

Trust currentTrust()
{
    std::lock_guard lock(trustLock);
    if (!trust)
        trust = Trust { qgetenv("SSL_CERT_FILE"), qgetenv("SSL_CERT_DIR"), trustGeneration };
    return *trust;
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

struct HeaderList {
    curl_slist* list = nullptr;
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const QByteArray& line)
    {
        curl_slist* longer = curl_slist_append(list, line.constData());
        if (!longer)
            throw failure(QNetworkReply::UnknownNetworkError);
        list = longer;
    }
};

// One exchange as libcurl's callbacks see it. It fails when nothing moved
// for `idle` seconds, when a download's deadline passes, or when it is
// cancelled.
class Transfer {
public:
    enum class Stop { none, timedOut, cancelled };

    Transfer(double idle, const std::atomic<bool>& cancelled, const std::atomic<bool>* stop,
        const BodyClient::Window* window)
        : idle_(idle)
        , cancelled_(cancelled)
        , stopFlag_(stop)
        , window_(window)
        , last_(platform::Clock::monotonic())
    {
        if (window && window->deadline > 0)
            deadline_ = last_.adding(window->deadline);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() { addHeld(-kept_); }

    // Whether to give up now.
    bool stopNow()
    {
        const platform::Instant now = platform::Clock::monotonic();
        if (cancelled_.load() || (stopFlag_ && stopFlag_->load()) || stopping.load())
            stop_ = Stop::cancelled;
        else if (now.since(last_) >= idle_ || (deadline_ && now >= *deadline_))
            stop_ = Stop::timedOut;
        return stop_ != Stop::none;
    }
    Stop stop() const { return stop_; }
    // Whether any byte of an answer came.
    bool answered() const { return answered_; }
    // Whether the body callback ended the exchange with all it wanted.
    bool ended() const { return ended_; }

    CloudHTTP::Reply reply;

    static int onProgress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up)
    {
        auto* t = static_cast<Transfer*>(self);
        if (down != t->down_ || up != t->up_) {
            t->down_ = down;
            t->up_ = up;
            t->moved();
        }
        return t->stopNow() ? 1 : 0;
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* self)
    {
        auto* t = static_cast<Transfer*>(self);
        const size_t bytes = size * count;
        t->moved();
        t->answered_ = true;
        const QByteArrayView line(data, qsizetype(bytes));
        if (line.startsWith("HTTP/")) {
            // Each answer's own headers: an interim answer's are dropped.
            t->reply.location.clear();
            t->reply.range.clear();
            t->reply.contentType.clear();
            t->seen_ = 0;
            const QList<QByteArray> words = line.toByteArray().simplified().split(' ');
            t->status_ = words.size() > 1 ? words[1].toInt() : 0;
            t->size_ = -1;
            t->chunked_ = false;
            return bytes;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return bytes;
        const QByteArrayView name = line.first(colon);
        const QByteArray value = line.sliced(colon + 1).trimmed().toByteArray();
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            bool number = false;
            const qint64 size = value.toLongLong(&number);
            t->size_ = number && size >= 0 ? size : -1;
        } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            t->chunked_ = true;
        }
        const std::pair<const char*, QByteArray*> kept[] { { "Location", &t->reply.location },
            { "Range", &t->reply.range }, { "Content-Type", &t->reply.contentType } };
        for (size_t i = 0; i < std::size(kept); ++i)
            // The first of a name counts.
            if (!(t->seen_ & (1u << i)) && name.compare(kept[i].first, Qt::CaseInsensitive) == 0) {
                *kept[i].second = value;
                t->seen_ |= 1u << i;
            }
        return bytes;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* self)
    {
        auto* t = static_cast<Transfer*>(self);
        const size_t bytes = size * count;
        t->moved();
        if (t->window_)
            return t->keep(data, qint64(bytes)) ? bytes : 0;
        const qsizetype room = BodyClient::answerCap - t->reply.body.size();
        if (qsizetype(bytes) > room) {
            // Keep the cap's worth and end the transfer: libcurl fails it
            // with a write error, which here means an answer cut off.
            t->reply.body.append(data, room);
            t->reply.overflow = true;
            return 0;
        }
        t->reply.body.append(data, qsizetype(bytes));
        return bytes;
    }

private:
    void moved() { last_ = platform::Clock::monotonic(); }

    // Settles, at a download's first body byte, what of the body is kept.
    void decide()
    {
        decided_ = true;
        const BodyClient::Window& w = *window_;
        const qint64 size = chunked_ ? -1 : size_;
        if (status_ < 200 || status_ > 299) {
            keep_ = BodyClient::answerCap;
        } else if (!w.length) {
            keep_ = w.cap;
            // Room for the most it may be, taken at once: a buffer grown by
            // doubling holds its old copy beside the new one for a moment,
            // while pages reserved and never written take no memory.
            reserve_ = size >= 0 ? std::min(size, w.cap) : w.cap;
        } else if (status_ == 200 && size > *w.length) {
            // The whole object: only the window of it is kept.
            reply.windowed = true;
            skip_ = w.offset;
            keep_ = *w.length;
            reserve_ = keep_;
        } else if (status_ == 200 && size < 0) {
            // The asked bytes or the whole object: which one shows once the
            // body runs past the length.
            unsized_ = true;
            keep_ = *w.length;
            reserve_ = keep_;
        } else {
            keep_ = *w.length;
            reserve_ = keep_;
            countPast_ = BodyClient::countedPast;
        }
    }

    // Takes one delivery of a download's body; false ends the exchange.
    bool keep(const char* data, qint64 bytes)
    {
        if (!decided_)
            decide();
        const qint64 passed = std::min(skip_, bytes);
        skip_ -= passed;
        data += passed;
        bytes -= passed;
        const qint64 taken = std::min(bytes, keep_ - kept_);
        if (taken > 0) {
            store(data, taken);
            data += taken;
            bytes -= taken;
        }
        if (unsized_ && bytes > 0)
            return toWindow(data, bytes);
        if (reply.windowed && kept_ == keep_) {
            // The window is in; the rest of the object is not wanted.
            ended_ = true;
            return false;
        }
        reply.past += bytes;
        if (reply.past > countPast_) {
            reply.overflow = true;
            ended_ = true;
            return false;
        }
        return true;
    }

    // An unsized answer ran past the length: it is the whole object, and of
    // what was kept only the part in the window stays.
    bool toWindow(const char* data, qint64 bytes)
    {
        unsized_ = false;
        reply.windowed = true;
        const qint64 offset = window_->offset;
        const qint64 gone = std::min(offset, kept_);
        reply.body.remove(0, gone);
        kept_ -= gone;
        addHeld(-gone);
        skip_ = offset - gone;
        return keep(data, bytes);
    }

    void store(const char* data, qint64 bytes)
    {
        if (reserve_ > reply.body.capacity())
            reply.body.reserve(reserve_);
        reply.body.append(data, bytes);
        kept_ += bytes;
        addHeld(bytes);
    }

    double idle_;
    const std::atomic<bool>& cancelled_;
    const std::atomic<bool>* stopFlag_;
    const BodyClient::Window* window_;
    std::optional<platform::Instant> deadline_;
    // Of the answer under way: its status and stated size.
    int status_ = 0;
    qint64 size_ = -1;
    bool chunked_ = false;
    // A download's plan for its body: bytes still to pass over, most kept,
    // bytes to make room for at once, bytes counted past the kept ones.
    bool decided_ = false;
    bool unsized_ = false;
    qint64 skip_ = 0;
    qint64 keep_ = 0;
    qint64 reserve_ = 0;
    qint64 countPast_ = 0;
    // Body bytes kept, as counted in `held`.
    qint64 kept_ = 0;
    bool ended_ = false;
    platform::Instant last_;
    curl_off_t down_ = 0;
    curl_off_t up_ = 0;
    unsigned seen_ = 0;
    bool answered_ = false;
    Stop stop_ = Stop::none;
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

// Headers libcurl writes itself or that would change how the connection is
// framed.
bool ownHeader(QByteArrayView name)
{
    for (const char* own : { "Host", "Content-Length", "Transfer-Encoding", "Connection", "Expect", "TE", "Upgrade",
             "Keep-Alive", "Proxy-Connection" })
        if (name.compare(own, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// A proxy cannot reach this computer's loopback: requests there go direct
// whatever the environment names, as Qt's do.
bool loopback(const QUrl& url)
{
    const QString host = url.host();
    if (host == QLatin1String("localhost") || host.startsWith(QLatin1String("localhost.")))
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

bool secure(const QUrl& url)
{
    return url.scheme() == QLatin1String("https");
}

QByteArray target(const QUrl& url)
{
    QByteArray t = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (!t.startsWith('/'))
        t.prepend('/');
    return t;
}

void fill(HeaderList& headers, const QNetworkRequest& request)
{
    bool typed = false;
    bool accepts = false;
    for (const QByteArray& name : request.rawHeaderList()) {
        if (ownHeader(name))
            continue;
        typed = typed || name.compare("Content-Type", Qt::CaseInsensitive) == 0;
        accepts = accepts || name.compare("Accept", Qt::CaseInsensitive) == 0;
        const QByteArray value = request.rawHeader(name);
        // "Name:" alone would tell libcurl to leave the header out.
        headers.add(value.isEmpty() ? name + ';' : name + ": " + value);
    }
    // What libcurl would add on its own: a form type for a body, "*/*" to
    // accept, and a wait for "100 Continue" before a large body, which costs
    // a round trip per chunk. Only the request's own headers go out.
    if (!typed)
        headers.add("Content-Type:");
    if (!accepts)
        headers.add("Accept:");
    headers.add("Expect:");
}

template <typename T> void setOption(CURL* easy, CURLoption option, T value)
{
    if (curl_easy_setopt(easy, option, value) != CURLE_OK)
        throw failure(QNetworkReply::UnknownNetworkError);
}

// What every request of a handle shares, set once: the handle is never
// reset, as resetting it would give up its upload buffer too.
void configure(CURL* easy, const Trust& trust)
{
    setOption(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    setOption(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    // Sent as the caller spelled it.
    setOption(easy, CURLOPT_PATH_AS_IS, 1L);
    setOption(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // No signals: this runs on threads of the application's.
    setOption(easy, CURLOPT_NOSIGNAL, 1L);
    setOption(easy, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    setOption(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    setOption(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!trust.file.isEmpty())
        setOption(easy, CURLOPT_CAINFO, trust.file.constData());
    if (!trust.dir.isEmpty())
        setOption(easy, CURLOPT_CAPATH, trust.dir.constData());
    // A proxy's answer to CONNECT is not the server's.
    setOption(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    setOption(easy, CURLOPT_UPLOAD_BUFFERSIZE, uploadBufferSize);
    setOption(easy, CURLOPT_BUFFERSIZE, receiveBufferSize);
    setOption(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    setOption(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    setOption(easy, CURLOPT_NOPROGRESS, 0L);
    setOption(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
}

// The calling thread's handles: one transfer at a time, the multi handle
// keeping the connections alive between them.
struct Handles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    int generation = -1;

    Handles() = default;
    Handles(const Handles&) = delete;
    Handles& operator=(const Handles&) = delete;
    ~Handles() { close(); }

    void close()
    {
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
        easy = nullptr;
        multi = nullptr;
    }

    void open(const Trust& trust)
    {
        if (easy && generation == trust.generation)
            return;
        close();
        easy = curl_easy_init();
        multi = curl_multi_init();
        if (!easy || !multi) {
            close();
            throw failure(QNetworkReply::UnknownNetworkError);
        }
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, keptLimit);
        configure(easy, trust);
        generation = trust.generation;
    }
};

thread_local Handles threadHandles;

// Sets what is a request's own, every time: whatever the request before set
// is overwritten or cleared.
void prepare(CURL* easy, const QNetworkRequest& request, const QByteArray& method, const QByteArray& body,
    const HeaderList& headers, Transfer& transfer)
{
    const QByteArray url = request.url().toEncoded(QUrl::RemoveFragment);
    setOption(easy, CURLOPT_URL, url.constData());
    // Otherwise the proxy comes from the environment (https_proxy,
    // http_proxy, no_proxy), as libcurl reads it when none is set here.
    setOption(easy, CURLOPT_PROXY, loopback(request.url()) ? "" : nullptr);
    setOption(easy, CURLOPT_HTTPHEADER, headers.list);
    // A plain GET first, then what the method asks for.
    setOption(easy, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    setOption(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(-1));
    setOption(easy, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    setOption(easy, CURLOPT_HTTPGET, 1L);
    if (method == "HEAD") {
        setOption(easy, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || !body.isEmpty()) {
        // Sent from the caller's buffer, which outlives the transfer.
        setOption(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
        setOption(easy, CURLOPT_POSTFIELDS, body.isEmpty() ? "" : body.constData());
        setOption(easy, CURLOPT_CUSTOMREQUEST, method.constData());
    }
    setOption(easy, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    setOption(easy, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    setOption(easy, CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
}

// The transport failure a libcurl result amounts to.
QNetworkReply::NetworkError failureOf(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_CONNECT:
        return QNetworkReply::ConnectionRefusedError;
    case CURLE_COULDNT_RESOLVE_HOST:
        return QNetworkReply::HostNotFoundError;
    case CURLE_COULDNT_RESOLVE_PROXY:
        return QNetworkReply::ProxyNotFoundError;
    case CURLE_OPERATION_TIMEDOUT:
        return QNetworkReply::TimeoutError;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
        return QNetworkReply::SslHandshakeFailedError;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return QNetworkReply::RemoteHostClosedError;
    // An answer that began but is no HTTP answer, or ended before its end.
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP_RETURNED_ERROR:
    case CURLE_TOO_MANY_REDIRECTS:
        return QNetworkReply::ProtocolFailure;
    case CURLE_PROXY:
        return QNetworkReply::UnknownProxyError;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

// Runs the prepared transfer on the thread's multi handle, looking at the
// clock and the cancel flag at least every pollSliceMs.
struct Run {
    CURLcode result;
    // New connections the transfer made; none when it took a kept one.
    long connects;
};

Run run(Handles& h, Transfer& transfer)
{
    if (curl_multi_add_handle(h.multi, h.easy) != CURLM_OK)
        throw failure(QNetworkReply::UnknownNetworkError);
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(h.multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        bool done = false;
        int left = 0;
        while (const CURLMsg* message = curl_multi_info_read(h.multi, &left))
            if (message->msg == CURLMSG_DONE && message->easy_handle == h.easy) {
                result = message->data.result;
                done = true;
            }
        if (done)
            break;
        // Connecting and waiting for an answer may call no callback for a
        // while; taking the transfer off the handle ends it midway.
        if (transfer.stopNow())
            break;
        curl_multi_poll(h.multi, nullptr, 0, pollSliceMs, nullptr);
    }
    curl_multi_remove_handle(h.multi, h.easy);
    long connects = 0;
    if (curl_easy_getinfo(h.easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK)
        opened += int(connects);
    return { result, connects };
}

} // namespace

bool BodyClient::handles(const QNetworkRequest& request, const QByteArray& method)
{
    const QUrl url = request.url();
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty())
        return false;
    if (url.scheme() == QLatin1String("http")) {
        // Plain http only to a provider's configured base (a local stand-in).
        if (std::none_of(allCloudProviders.begin(), allCloudProviders.end(),
                [&](CloudProvider p) { return CloudAddress::allowed(p, url); }))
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

namespace {

CloudHTTP::Reply perform(const QNetworkRequest& request, const QByteArray& method, const QByteArray& body,
    const std::atomic<bool>& cancelled, const std::atomic<bool>* stop, const BodyClient::Window* window)
{
    initialiseOnce();
    blockBrokenPipe();
    const Trust trust = currentTrust();
    Handles& h = threadHandles;
    h.open(trust);
    const int timeoutMs = request.transferTimeout();
    const double idle = timeoutMs > 0 ? timeoutMs / 1000.0 : defaultIdleSeconds;
    HeaderList headers;
    fill(headers, request);
    for (int attempt = 0;; ++attempt) {
        Transfer transfer(idle, cancelled, stop, window);
        prepare(h.easy, request, method, body, headers, transfer);
        setOption(h.easy, CURLOPT_FRESH_CONNECT, attempt > 0 ? 1L : 0L);
        const Run ran = run(h, transfer);
        // A cut-off answer is still the answer, marked as such.
        if (ran.result == CURLE_OK
            || (ran.result == CURLE_WRITE_ERROR && (transfer.reply.overflow || transfer.ended()))) {
            long status = 0;
            curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &status);
            transfer.reply.status = int(status);

            return std::move(transfer.reply);
        }
        switch (transfer.stop()) {
        case Transfer::Stop::cancelled:
            throw failure(QNetworkReply::OperationCanceledError);
        case Transfer::Stop::timedOut:
            throw failure(QNetworkReply::TimeoutError);
        case Transfer::Stop::none:
            break;
        }
        // A kept connection the server closed while it was idle fails the
        // body's sends before a byte of an answer came (libcurl tries again
        // by itself only when the head could not be sent): once more on a
        // new connection.
        const bool stale = attempt == 0 && ran.connects == 0 && !transfer.answered()
            && (ran.result == CURLE_SEND_ERROR || ran.result == CURLE_RECV_ERROR || ran.result == CURLE_GOT_NOTHING);
        if (!stale)
            throw failure(failureOf(ran.result));
    }
}

} // namespace

CloudHTTP::Reply BodyClient::exchange(const QNetworkRequest& request, const QByteArray& method, const QByteArray& body,
    const std::atomic<bool>& cancelled, const std::atomic<bool>* stop)
{
    return perform(request, method, body, cancelled, stop, nullptr);
}

CloudHTTP::Reply BodyClient::download(
    const QNetworkRequest& request, const QByteArray& method, const Window& window, const std::atomic<bool>& cancelled)
{
    return perform(request, method, QByteArray(), cancelled, nullptr, &window);
}

qint64 BodyClient::heldNow()
{
    return held.load();
}

qint64 BodyClient::peakHeld()
{
    return peak.load();
}

void BodyClient::resetPeakHeld()
{
    peak = held.load();
}

void BodyClient::closeConnections()
{
    threadHandles.close();
}

void BodyClient::reloadTrust()
{
    std::lock_guard lock(trustLock);
    ++trustGeneration;
    trust.reset();
}

int BodyClient::connectionsOpened()
{
    return opened.load();
}

void BodyClient::shutDown()
{
    stopping = true;
}
