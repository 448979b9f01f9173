#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <optional>

class AppFace;

// Checks the update feed under the web base for a newer build, offers it, and
// installs it: the archive and its detached signature are downloaded, the
// signature is checked with the key built into this copy before anything is
// unpacked, the archive is unpacked into a work folder, and a small shell
// script swaps the installation folders once this process has quit and starts
// the new copy. Main thread.
namespace Updater {

// The update feed "version.json".
struct Latest {
    QString build;

    // Needs an object with a text "build".
    static std::optional<Latest> fromJson(const QByteArray& body);
};

// Where this copy runs from and what it trusts: the process's own values,
// which tests replace.
struct Setup {
    // This copy's executable, links resolved. An installed copy runs from
    // "{installation}/bin/kestrove" beside "{installation}/share/kestrove/build.json".
    QString executable;
    // The process the swap waits for before it touches the installation.
    qint64 pid = 0;
    // The raw public key built into this copy; none in a build without one,
    // which then installs nothing.
    std::optional<QByteArray> key;
    // Where work folders go.
    QString temporaryFolder;
};
Setup& setup();

// What a check needs of the application around it: the face that shows its
// alerts and offer, the save before an update is swapped in, and the quit
// that lets the swap run. Implemented by the application's delegate; tests
// pass a recording one. Outlives every check it starts.
class App {
public:
    virtual ~App() = default;
    virtual AppFace& face() = 0;
    virtual void save() = 0;
    // Quits the application without asking about running transfers.
    virtual void quitToInstall() = 0;
};

// A check is running; no second one starts meanwhile.
bool checking();

// This build's number: "build" in the installation's build.json (the build
// folder has one too), else "0".
QString currentBuild();
QString buildOf(const QString& executable);

// The web base with every "/get/" replaced by "/".
QString site();

// The installation folder of an installed copy's executable; none for a
// build folder or anything else that is not an installation.
std::optional<QString> installationOf(const QString& executable);

// The shell script that swaps the installation and starts the new copy. It
// takes everything as positional arguments (pid, installation, new
// installation, web base, "test" or empty), so no path is ever read as shell.
QString swapScript();
QStringList swapArguments(const QString& installation, const QString& fresh, bool testHome);

// Starts a check unless one is running; returns at once. A loud check always
// reports its outcome; a quiet one speaks only to offer a build the person
// has not put off with "Later".
void check(App& app, bool quiet);

} // namespace Updater
