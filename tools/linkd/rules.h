#pragma once

#include <QString>
#include <QStringList>
#include <optional>

class Database;

// Who is asking: the user an ID token stands for.
struct Caller {
    QString uid;
    QString email;
    bool emailVerified = false;
};

// The access rules of the stand-in database (tools/linkd/README.md):
//   links/{id}              read by anyone; written only so that both the old
//                           and the new record name the caller as `owner`
//   callbacks/{uid}         read, written and deleted by that user; any
//                           signed-in user may add a new entry
//   kestrove_inbox/{key}    the same, for the user whose verified e-mail
//                           address gives that key
// Everything else is neither readable nor writable.
namespace Rules {

bool mayRead(const QStringList& path, const std::optional<Caller>& caller);

// A write at `path` that turns `before` into `after`.
bool mayWrite(
    const QStringList& path, const Database& before, const Database& after, const std::optional<Caller>& caller);

} // namespace Rules
