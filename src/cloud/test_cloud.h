#pragma once

#include <QString>
#include <functional>
#include <optional>

// The folder-backed test provider's one rule about paths: it exists only
// with a test folder (KESTROVE_CLOUD_TEST_DIR), and every path it reads,
// writes or removes lies inside that folder. Folder and object references
// come from link codes and peers' records, so each is checked here before
// any file is touched. Any thread.
namespace TestCloud {

// The path as it will be touched, with links resolved, when it lies inside
// `root` (or is `root` itself); none when it does not, or when `root` does
// not exist. A link on the way, including a dangling one at the end, is
// followed to where it points before judging.
std::optional<QString> inside(const QString& path, const QString& root);

// The same against the run's test folder; none when the run has none.
std::optional<QString> inside(const QString& path);

// Test hook: true while the folder named by KESTROVE_CLOUD_TEST_HOLD holds a
// file called `name`. The provider waits before it stores or reads an object
// of that name, so a test decides how far an upload or a download has got
// when it stops a process, whatever the speed of the machine.
bool held(const QString& name);
// Seconds between two looks at a held name.
constexpr double holdCheckSeconds = 0.05;

// Test hook: hears the object's name and the offset of every range the
// provider read, on the thread that read it; empty for none.
using ReadObserver = std::function<void(const QString& name, qint64 offset)>;
void setReadObserver(ReadObserver observer);
void noteRead(const QString& name, qint64 offset);

} // namespace TestCloud
