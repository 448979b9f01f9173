#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

class QLocalServer;
class QLocalSocket;

// One running copy per user. The first copy listens on a local socket in the
// runtime folder (inside the test home under KESTROVE_HOME, so test runs never
// meet the user's copy); a later launch hands its arguments (a kestrove://
// address, a code, files to send) to it and exits. A lock file around the
// check keeps two copies starting at the same moment from both listening.
// Main thread.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // The socket's full path for this user (or test home).
    static QString socketPath();

    // True when another copy runs and took `arguments`: this process should
    // exit. Otherwise this copy now listens and reports later launches.
    bool handOver(const QStringList& arguments);

    bool listening() const;

signals:
    // Another launch's arguments, in the order given (the program name left
    // out), and the folder it was started in, for relative paths.
    void received(const QStringList& arguments, const QString& workingFolder);

private:
    void read(QLocalSocket* socket);

    std::unique_ptr<QLocalServer> server_;
};
