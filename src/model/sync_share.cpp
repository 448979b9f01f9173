/*
 * Turns a share and its folder identity into JSON and back, and hashes the share. toJson(),
 * fromJson() and qHash() each list the fields by hand, so a new field belongs in all three; left
 * out of the JSON pair, it is lost at the next start. Role and folder identity are stored as text
 * with strict parsers, but an unknown role refuses the whole record while a bad identity only
 * drops itself.
 */
#include "sync_share.h"

#include "json_forms.h"
#include "record_hasher.h"

#include <algorithm>

// Looser than operator==, which compares all three numbers: 5:12:77 and 9:12:77 are the same
// folder here, though not equal.
bool FolderIdentity::sameFolder(const FolderIdentity& other) const
{
    if (inode != other.inode)
        return false;
    if (fileSystem != 0 && other.fileSystem != 0)
        return fileSystem == other.fileSystem;
    // Reached when either side has no file system id, so 5:12:0 matches 5:12:77 but not 9:12:77.
    return device == other.device;
}

QString FolderIdentity::text() const
{
    return QStringLiteral("%1:%2:%3").arg(device).arg(inode).arg(fileSystem);
}

std::optional<FolderIdentity> FolderIdentity::fromText(const QString& text)
{
    const QStringList parts = text.split(u':');
    if (parts.size() != 3)
        return std::nullopt;
    FolderIdentity out;
    quint64* fields[] = { &out.device, &out.inode, &out.fileSystem };
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        // Digits only: no sign, no blanks, nothing toULongLong would let by.
        if (parts[i].isEmpty() || std::any_of(parts[i].begin(), parts[i].end(), [](QChar c) { return !c.isDigit(); }))
            return std::nullopt;
        *fields[i] = parts[i].toULongLong(&ok);
        // Catches overflow, which the digit test lets through: 18446744073709551616 is one more
        // than 64 bits hold.
        if (!ok)
            return std::nullopt;
    }
    return out;
}

// These words are the saved form: with one changed, records already on disk would no longer
// decode.
QString SyncShare::rawValue(Role r)
{
    return r == Role::host ? QStringLiteral("host") : QStringLiteral("guest");
}

// Compares against rawValue(), so both directions share one spelling; case counts, and "Host"
// gives none. A new role must join this list to be readable.
std::optional<SyncShare::Role> SyncShare::roleFromRawValue(const QString& raw)
{
    for (Role r : { Role::host, Role::guest })
        if (rawValue(r) == raw)
            return r;
    return std::nullopt;
}

QJsonObject SyncShare::toJson() const
{
    return JsonWriter()
        .put("id", id)
        .put("role", rawValue(role))
        .put("readWrite", readWrite)
        .put("name", name)
        .put("secret", secret)
        .put("linkID", linkID)
        .put("code", code)
        .put("folder", folder)
        .put("hostName", hostName)
        .put("company", company)
        .put("recipients", recipients)
        .put("peerID", peerID)
        .put("peerName", peerName)
        .put("accepted", accepted)
        .put("paused", paused)
        .put("created", created)
        .put("lastSynced", lastSynced)
        .put("lastHost", lastHost)
        .put("local", jsonforms::fileStateMap(local))
        .put("remote", jsonforms::fileStateMap(remote))
        .put("folderID", folderID ? std::optional<QString>(folderID->text()) : std::nullopt)
        .put("pairSecret", pairSecret)
        .object();
}

std::optional<SyncShare> SyncShare::fromJson(const QJsonObject& o)
{
    JsonReader r(o);
    SyncShare s;
    s.id = r.uuid("id");
    // Kept aside as an optional and tested together with r.ok() at the end, since s.role has no
    // value for "unknown".
    const auto role = roleFromRawValue(r.text("role"));
    s.readWrite = r.flag("readWrite");
    s.name = r.text("name");
    s.secret = r.text("secret");
    s.linkID = r.optText("linkID");
    s.code = r.optText("code");
    s.folder = r.optText("folder");
    s.hostName = r.text("hostName");
    s.company = r.optText("company");
    s.recipients = r.texts("recipients");
    s.peerID = r.optUuid("peerID");
    s.peerName = r.optText("peerName");
    s.accepted = r.flag("accepted");
    s.paused = r.flag("paused");
    s.created = r.date("created");
    s.lastSynced = r.optDate("lastSynced");
    s.lastHost = r.optText("lastHost");
    using Baseline = QMap<QString, FileState>;
    // A baseline that yields no value becomes an empty map.
    s.local = jsonforms::read<Baseline>(r, "local", true, jsonforms::toFileStateMap).value_or(Baseline {});
    s.remote = jsonforms::read<Baseline>(r, "remote", true, jsonforms::toFileStateMap).value_or(Baseline {});
    // An identity that does not read is as good as none: the share itself
    // must not be lost over it.
    if (const auto text = r.present("folderID"); text && text->isString())
        s.folderID = FolderIdentity::fromText(text->toString());
    s.pairSecret = r.optText("pairSecret");
    if (!r.ok() || !role)
        return std::nullopt;
    s.role = *role;
    return s;
}

// Covers the fields operator== compares, so equal shares hash alike under one seed. A missing
// folderID adds an empty string, which no identity's text can be, as that has two colons.
size_t qHash(const SyncShare& s, size_t seed) noexcept
{
    return RecordHasher(seed)
        .add(s.id)
        .add(SyncShare::rawValue(s.role))
        .add(s.readWrite)
        .add(s.name)
        .add(s.secret)
        .add(s.linkID)
        .add(s.code)
        .add(s.folder)
        .add(s.hostName)
        .add(s.company)
        .add(s.recipients)
        .add(s.peerID)
        .add(s.peerName)
        .add(s.accepted)
        .add(s.paused)
        .add(s.created)
        .add(s.lastSynced)
        .add(s.lastHost)
        .add(s.local)
        .add(s.remote)
        .add(s.folderID ? s.folderID->text() : QString())
        .add(s.pairSecret)
        .value();
}
