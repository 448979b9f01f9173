#pragma once

// Runs the built `kestrove` executable as a real child process, each with a
// test home of its own, and compares folders file by file.

#include "model/saved_state.h"
#include "support/test_config.h"
#include "support/wait_for.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace e2e {

// Relative path to SHA-256 (hex) of every regular file under `root`.
inline QMap<QString, QByteArray> hashes(const QString& root)
{
    QMap<QString, QByteArray> out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        QCryptographicHash h(QCryptographicHash::Sha256);
        h.addData(&f);
        out.insert(QDir(root).relativeFilePath(path), h.result().toHex());
    }
    return out;
}

// The files of one folder inside `root`, keyed by their path from `root` (so
// starting with the folder's name, as inside a received package).
inline QMap<QString, QByteArray> package(const QString& root, const QString& folder)
{
    QMap<QString, QByteArray> out;
    const auto inside = hashes(root + u'/' + folder);
    for (auto it = inside.begin(); it != inside.end(); ++it)
        out.insert(folder + u'/' + it.key(), it.value());
    return out;
}

// A received transfer's folder without its receipt.
inline QMap<QString, QByteArray> received(const QString& folder)
{
    auto files = hashes(folder);
    files.remove(QStringLiteral("Transfer Info.txt"));
    return files;
}

// Writes `size` bytes of a repeatable pattern that differs per file.
inline void writeFile(const QString& path, qint64 size, quint32 seed)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    QByteArray block(1 << 16, Qt::Uninitialized);
    quint32 x = seed * 2654435761u + 1;
    qint64 left = size;
    while (left > 0) {
        for (char& c : block) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = char(x);
        }
        const qint64 n = std::min<qint64>(left, block.size());
        f.write(block.constData(), n);
        left -= n;
    }
}

// Keeps a port that no process listens on from being handed to anyone else
// (neither the system's picks nor outgoing connections take a bound port),
// while a `kestrove` that asks for it still binds it: its listener and this
// socket both allow reuse, and this one never listens. It bridges the gap
// between one run of an instance and the next on the same port, and gives a
// test a port to name before any process listens on it (port 0: the
// system's pick).
class PortHold {
public:
    explicit PortHold(quint16 port = 0)
    {
        fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return;
        const int one = 1, zero = 0;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 address {};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_any;
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
            || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        port_ = ntohs(address.sin6_port);
    }
    ~PortHold()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    PortHold(const PortHold&) = delete;
    PortHold& operator=(const PortHold&) = delete;

    // The port kept; 0 when it could not be.
    quint16 port() const { return port_; }

private:
    int fd_ = -1;
    quint16 port_ = 0;
};

// The line a process that was left to pick its port names it with.
inline const QString listeningPattern = QStringLiteral("\\[kestrove\\] listening on port (\\d+)$");

// One `kestrove` child. It listens on a port the system picks (KESTROVE_PORT=0)
// unless given one, and names it on standard error, so no two processes of
// tests running side by side ever reach for the same port. It ends with the
// test process, however that ends.
class KestroveProcess {
public:
    // `home` empty: no test home (KESTROVE_HOME unset). `port` 0: the
    // system's pick, read back by port().
    explicit KestroveProcess(const QString& home, quint16 port = 0)
        : KestroveProcess(home, port, nullptr)
    {
    }
    // One instance across several runs, each a KestroveProcess: the first
    // (`*port` 0) takes the system's pick and stores it in `*port` once known;
    // the later ones ask for that port, kept for them while the object of the
    // run before lives. No `port`: the system's pick, as above.
    KestroveProcess(const QString& home, quint16* port)
        : KestroveProcess(home, port ? *port : quint16(0), port)
    {
    }

private:
    KestroveProcess(const QString& home, quint16 port, quint16* remember)
        : port_(port)
        , remember_(remember)
    {
        env_ = QProcessEnvironment::systemEnvironment();
        for (const QString& key : env_.keys())
            if (key.startsWith(QLatin1String("KESTROVE_")))
                env_.remove(key);
        if (!home.isEmpty())
            env_.insert(QStringLiteral("KESTROVE_HOME"), home);
        env_.insert(QStringLiteral("KESTROVE_PORT"), QString::number(port));
        env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // The engines without windows, as on a server; the windows have tests
        // of their own. A test that wants them unsets this.
        env_.insert(QStringLiteral("KESTROVE_HEADLESS"), QStringLiteral("1"));
        process_.setProgram(QStringLiteral(KESTROVE_EXE_PATH));
    }

public:
    ~KestroveProcess() { stop(); }

    void set(const QString& key, const QString& value) { env_.insert(key, value); }
    // Command-line arguments, as a launcher or a second copy passes them.
    void setArguments(const QStringList& arguments) { process_.setArguments(arguments); }
    // The process may open at most `files` descriptors (soft and hard limit,
    // as `ulimit -n` sets them); 0 leaves the limit this process has.
    void setOpenFileLimit(rlim_t files) { openFiles_ = files; }
    // The descriptors the process holds open now; -1 when unreadable.
    int openFiles() const
    {
        QDir fds(QStringLiteral("/proc/%1/fd").arg(process_.processId()));
        if (process_.state() != QProcess::Running || !fds.exists())
            return -1;
        return int(fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
    }
    QProcessEnvironment& environment() { return env_; }
    void unset(const QString& key) { env_.remove(key); }

    bool start()
    {
        process_.setProcessEnvironment(env_);
        // A test process that crashes or is killed takes its children with it.
        const pid_t parent = ::getpid();
        const rlim_t files = openFiles_;
        process_.setChildProcessModifier([parent, files] {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(1);
            if (files) {
                const struct rlimit limit {
                    files, files
                };
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
        });
        QObject::connect(&process_, &QProcess::readyReadStandardOutput,
            [this] { out_ += QString::fromUtf8(process_.readAllStandardOutput()); });
        QObject::connect(&process_, &QProcess::readyReadStandardError,
            [this] { err_ += QString::fromUtf8(process_.readAllStandardError()); });
        process_.start();
        return process_.waitForStarted(10000);
    }

    // Waits for a line on either stream matching `pattern`; the match.
    std::optional<QRegularExpressionMatch> waitForLine(const QString& pattern, int timeoutMs = 120000)
    {
        const QRegularExpression re(pattern, QRegularExpression::MultilineOption);
        std::optional<QRegularExpressionMatch> found;
        testsupport::waitFor(
            [&] {
                for (const QString* text : { &out_, &err_ }) {
                    const auto m = re.match(*text);
                    if (m.hasMatch()) {
                        found = m;
                        return true;
                    }
                }
                return process_.state() == QProcess::NotRunning && !process_.bytesAvailable();
            },
            timeoutMs);
        return found;
    }

    // The exit status once the process ended by itself; none on a time-out or crash.
    std::optional<int> waitForExit(int timeoutMs = 150000)
    {
        testsupport::waitFor([&] { return process_.state() == QProcess::NotRunning; }, timeoutMs);
        if (process_.state() != QProcess::NotRunning || process_.exitStatus() != QProcess::NormalExit)
            return std::nullopt;
        out_ += QString::fromUtf8(process_.readAllStandardOutput());
        err_ += QString::fromUtf8(process_.readAllStandardError());
        holdPort();
        return process_.exitCode();
    }

    // Ends the process at once, as a crash or power loss would.
    void kill()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(10000);
        }
        holdPort();
    }
    // Asks it to quit as a session logout would.
    void stop()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(10000))
                kill();
        }
        holdPort();
    }

    // Asks it to quit as a session logout would, without waiting.
    void terminate() { process_.terminate(); }

    // The most memory the running process has held so far (VmHWM), in bytes;
    // none once it has ended.
    std::optional<qint64> peakMemory() const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(process_.processId()));
        if (process_.state() != QProcess::Running || !status.open(QIODevice::ReadOnly))
            return std::nullopt;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmHWM:"))
                return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
        }
        return std::nullopt;
    }

    // The port it listens on: the one it was given, else the one the system
    // gave it once it says so; none when it ended or stayed silent first.
    std::optional<quint16> port(int timeoutMs = 60000)
    {
        if (port_ == 0)
            waitForLine(listeningPattern, timeoutMs);
        learnPort();
        return port_ ? std::optional<quint16>(port_) : std::nullopt;
    }

    qint64 pid() const { return process_.processId(); }
    const QString& out() const { return out_; }
    const QString& err() const { return err_; }
    QString transcript() const { return QStringLiteral("stdout:\n") + out_ + QStringLiteral("\nstderr:\n") + err_; }

private:
    // Once the process has ended, its port stays kept for a next run of the
    // same instance (started on port()) until this object goes.
    void holdPort()
    {
        err_ += QString::fromUtf8(process_.readAllStandardError());
        learnPort();
        if (port_ && !hold_ && process_.state() == QProcess::NotRunning)
            hold_ = std::make_unique<PortHold>(port_);
    }

    // Takes the system's pick from what the process said so far.
    void learnPort()
    {
        if (port_ == 0) {
            static const QRegularExpression re(listeningPattern, QRegularExpression::MultilineOption);
            if (const auto m = re.match(err_); m.hasMatch())
                port_ = quint16(m.captured(1).toUInt());
        }
        if (port_ && remember_)
            *remember_ = port_;
    }

    quint16 port_ = 0;
    quint16* remember_ = nullptr;
    rlim_t openFiles_ = 0;
    std::unique_ptr<PortHold> hold_;
    QProcessEnvironment env_;
    QProcess process_;
    QString out_, err_;
};

// The line a receiving driver writes once a package is complete; the first
// capture is its folder.
inline const QString receivedPattern = QStringLiteral("^\\[kestrove\\] RECEIVED done: (.+)$");

// The settings of a process that keeps its cloud copies with the test
// provider in `cloudDir`: debug lines, the test account `uid`, notices through
// `callbackDir`, and one piece per part, so a file of a few MiB has several
// parts and resuming and ranges are exercised.
inline void useTestCloud(KestroveProcess& p, const QString& uid, const QString& callbackDir, const QString& cloudDir)
{
    p.set(QStringLiteral("KESTROVE_DEBUG"), QStringLiteral("1"));
    p.set(QStringLiteral("KESTROVE_TEST_UID"), uid);
    p.set(QStringLiteral("KESTROVE_CALLBACK_DIR"), callbackDir);
    p.set(QStringLiteral("KESTROVE_CLOUD_TEST_DIR"), cloudDir);
    p.set(QStringLiteral("KESTROVE_CLOUD_PART_PIECES"), QStringLiteral("1"));
}

// The state a process saved in the test home `home`.
inline SavedState savedState(const QString& home)
{
    testsupport::ScopedConfig inHome([&](platform::Config& c) { c.home = home; });
    return SavedState::load();
}

} // namespace e2e
