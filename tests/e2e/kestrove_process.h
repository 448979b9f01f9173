#pragma once

// Runs the built `kestrove` executable as a real child process, each with a
// test home of its own, and compares folders file by file.

#include "model/saved_state.h"
#include "support/wait_for.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <memory>
#include <optional>

namespace e2e {

// A port nobody listens on right now.
inline quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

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

class KestroveProcess {
public:
    // `home` empty: no test home (KESTROVE_HOME unset).
    KestroveProcess(const QString& home, quint16 port)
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
    ~KestroveProcess() { stop(); }

    void set(const QString& key, const QString& value) { env_.insert(key, value); }
    QProcessEnvironment& environment() { return env_; }
    void unset(const QString& key) { env_.remove(key); }

    bool start()
    {
        process_.setProcessEnvironment(env_);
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
        return process_.exitCode();
    }

    // Ends the process at once, as a crash or power loss would.
    void kill()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(10000);
        }
    }
    // Asks it to quit as a session logout would.
    void stop()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(10000))
                kill();
        }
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

    qint64 pid() const { return process_.processId(); }
    const QString& out() const { return out_; }
    const QString& err() const { return err_; }
    QString transcript() const { return QStringLiteral("stdout:\n") + out_ + QStringLiteral("\nstderr:\n") + err_; }

private:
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
    qputenv("KESTROVE_HOME", home.toUtf8());
    SavedState state = SavedState::load();
    qunsetenv("KESTROVE_HOME");
    return state;
}

} // namespace e2e
