// kestrove-linkd: a local stand-in for the hosted realtime database and
// identity service, for tests and for a trial run on one network.
#include "link_server.h"

#include <QString>
#include <csignal>
#include <cstdio>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace {

const char* usage = R"(Usage: kestrove-linkd --data FILE [options]

Serves the realtime-database and identity REST interfaces Kestrove uses.

  --data FILE            where the database and accounts are kept (required)
  --port N               port to listen on; 0 picks a free one (default 0)
  --bind ADDRESS         address to listen on (default 127.0.0.1)
  --mail FILE            the mail log: verification and reset links are
                         written here instead of being e-mailed
                         (default: FILE.mail next to the data file)
  --token-lifetime S     seconds an ID token stays valid (default 3600)
  --keep-alive S         seconds between keep-alive events (default 30)
  --request-timeout S    seconds for a request's head to arrive, counted from
                         the connection's start or the previous answer, and
                         again for its body; idle connections are closed after
                         it (default 10)
  --threads N            worker threads (default 64); each open event stream
                         holds one, 8 are kept for plain requests, and streams
                         without a token get a quarter of the rest, at most 4
                         from one address
  --max-body BYTES       largest request body accepted (default 16777216)
  --api-key KEY          refuse identity requests without this key
  --public-url URL       base of the links in the mail log
  --password-iterations N
                         PBKDF2 rounds for new password hashes
                         (default 600000; tests use fewer to run quickly)
  --help                 show this text

Once listening, prints "kestrove-linkd listening on http://ADDRESS:PORT".
)";

bool number(const char* text, long long low, long long high, long long* out)
{
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (!text[0] || *end || v < low || v > high)
        return false;
    *out = v;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    LinkServer::Options options;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            std::fputs(usage, stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "kestrove-linkd: %s needs a value\n%s", argv[i], usage);
            return 2;
        }
        const char* value = argv[++i];
        long long n = 0;
        bool ok = true;
        if (arg == QLatin1String("--data"))
            options.dataFile = QString::fromLocal8Bit(value);
        else if (arg == QLatin1String("--mail"))
            options.mailFile = QString::fromLocal8Bit(value);
        else if (arg == QLatin1String("--bind"))
            options.bind = QString::fromLocal8Bit(value);
        else if (arg == QLatin1String("--api-key"))
            options.apiKey = QString::fromLocal8Bit(value);
        else if (arg == QLatin1String("--public-url"))
            options.publicUrl = QString::fromLocal8Bit(value);
        else if (arg == QLatin1String("--port") && (ok = number(value, 0, 65535, &n)))
            options.port = int(n);
        else if (arg == QLatin1String("--token-lifetime") && (ok = number(value, 1, 30LL * 24 * 3600, &n)))
            options.tokenLifetime = n;
        else if (arg == QLatin1String("--keep-alive") && (ok = number(value, 1, 3600, &n)))
            options.keepAliveSeconds = int(n);
        else if (arg == QLatin1String("--request-timeout") && (ok = number(value, 1, 3600, &n)))
            options.requestTimeoutSeconds = int(n);
        else if (arg == QLatin1String("--threads") && (ok = number(value, 9, 4096, &n)))
            options.threads = int(n);
        else if (arg == QLatin1String("--password-iterations") && (ok = number(value, 1000, 10000000, &n)))
            options.passwordIterations = int(n);
        else if (arg == QLatin1String("--max-body") && (ok = number(value, 1024, 1LL << 30, &n)))
            options.maxBody = size_t(n);
        else if (ok) {
            std::fprintf(stderr, "kestrove-linkd: unknown option %s\n%s", argv[i - 1], usage);
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "kestrove-linkd: %s %s is out of range\n", argv[i - 1], value);
            return 2;
        }
    }
    if (options.dataFile.isEmpty()) {
        std::fprintf(stderr, "kestrove-linkd: --data FILE is required\n%s", usage);
        return 2;
    }
    if (options.mailFile.isEmpty())
        options.mailFile = options.dataFile + QStringLiteral(".mail");

    // Every worker thread would get a malloc arena of its own and keep in it
    // what its largest request once needed: with dozens of workers and large
    // values that is hundreds of MiB held for nothing.
    mallopt(M_ARENA_MAX, 2);
    // Room for the connections the gate lets wait for their heads (1024)
    // beside the streams and requests being served.
    rlimit files {};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 8192 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // The data file and the mail log hold secrets: nothing this process
    // creates is readable by others.
    umask(077);
    std::signal(SIGPIPE, SIG_IGN);
    // Signals are taken by one thread with sigwait, so the worker threads
    // created below never see them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    LinkServer server(options);
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "kestrove-linkd: %s\n", qPrintable(error));
        return 1;
    }
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        server.stop();
    });
    const QString host = options.bind.contains(u':') ? u'[' + options.bind + u']' : options.bind;
    std::printf("kestrove-linkd listening on http://%s:%d\n", qPrintable(host), server.port());
    std::fflush(stdout);
    server.run();
    // Wake the waiter when the server ended on its own.
    pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();
    return 0;
}
