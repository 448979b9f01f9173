#include "saved_state.h"

#include "json_forms.h"
#include "platform/debug_log.h"
#include "platform/wire_json.h"
#include "prefs.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUuid>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A non-finite number would be written as null and make the whole file
// unreadable at the next start; such a state is not written at all.
bool finiteThroughout(const QJsonValue& v)
{
    if (v.isDouble())
        return std::isfinite(v.toDouble());
    if (v.isArray()) {
        for (const auto& e : v.toArray())
            if (!finiteThroughout(e))
                return false;
    } else if (v.isObject()) {
        const QJsonObject o = v.toObject();
        for (auto it = o.constBegin(); it != o.constEnd(); ++it)
            if (!finiteThroughout(it.value()))
                return false;
    }
    return true;
}

bool privateFolder(const QString& path)
{
    const QByteArray p = QFile::encodeName(path);
    if (::mkdir(p.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st;
    if (::lstat(p.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    if ((st.st_mode & 077) != 0 && ::chmod(p.constData(), 0700) != 0)
        return false;
    return true;
}

// The self-test state must not sit under a fixed name in the shared temporary
// folder, where another user could read its secrets or plant the file. It goes
// into a per-user folder of mode 0700; when that name is taken by something
// that is not ours, into a fresh private folder for this run.
QString selfTestFolder()
{
    const QString fixed = QDir(QDir::tempPath()).filePath(QStringLiteral("kestrove-%1").arg(::geteuid()));
    if (privateFolder(fixed))
        return fixed;
    static const QString fresh = [] {
        QByteArray templ = QFile::encodeName(QDir(QDir::tempPath()).filePath(QStringLiteral("kestrove-XXXXXX")));
        return ::mkdtemp(templ.data()) ? QFile::decodeName(templ) : QString();
    }();
    return fresh;
}

template <typename T> QJsonArray arrayOf(const std::vector<T>& items)
{
    QJsonArray a;
    for (const auto& item : items)
        a.append(item.toJson());
    return a;
}

// The text of arrayOf(syncs) as the JSON writer writes it, each share's
// baselines (100,000 files each in a large folder) put together directly;
// none when a baseline needs the JSON writer's own forms.
std::optional<QByteArray> sharesText(const std::vector<SyncShare>& syncs)
{
    QByteArray text = "[";
    for (const SyncShare& share : syncs) {
        const std::optional<QByteArray> local = jsonforms::fileStateMapText(share.local);
        const std::optional<QByteArray> remote = jsonforms::fileStateMapText(share.remote);
        if (!local || !remote)
            return std::nullopt;
        SyncShare rest = share;
        rest.local.clear();
        rest.remote.clear();
        QJsonObject o = rest.toJson();
        if (!finiteThroughout(o))
            return std::nullopt;
        // Stand-ins under the baselines' own keys, as strings no other value
        // of the record holds, swapped for the baselines' text.
        const QString mark = QUuid::createUuid().toString(QUuid::WithoutBraces);
        o.insert(QStringLiteral("local"), QStringLiteral("local-") + mark);
        o.insert(QStringLiteral("remote"), QStringLiteral("remote-") + mark);
        QByteArray one = wirejson::encode(o);
        const QByteArray localMark = "\"local-" + mark.toLatin1() + '"';
        const QByteArray remoteMark = "\"remote-" + mark.toLatin1() + '"';
        if (one.count(localMark) != 1 || one.count(remoteMark) != 1)
            return std::nullopt;
        one.replace(localMark, *local);
        one.replace(remoteMark, *remote);
        if (text.size() > 1)
            text += ',';
        text += one;
    }
    text += ']';
    return text;
}

// Moves an unreadable state file out of the way under a name no save uses.
QString setAside(const QString& path)
{
    const QString stamp = platform::Clock::now().toQDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = path + QStringLiteral(".unreadable-") + stamp;
    for (int n = 2; QFileInfo::exists(target) || QFileInfo(target).isSymLink(); ++n)
        target = path + QStringLiteral(".unreadable-%1-%2").arg(stamp).arg(n);
    if (QFile::rename(path, target))
        return target;
    debugLog(QStringLiteral("could not move the unreadable state file aside"));
    return {};
}

// Keeps a copy of a state file under a name no save uses; the file itself
// stays in place.
QString copyAside(const QString& path)
{
    const QString stamp = platform::Clock::now().toQDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = path + QStringLiteral(".unreadable-") + stamp;
    for (int n = 2; QFileInfo::exists(target) || QFileInfo(target).isSymLink(); ++n)
        target = path + QStringLiteral(".unreadable-%1-%2").arg(stamp).arg(n);
    if (QFile::copy(path, target)) {
        QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return target;
    }
    debugLog(QStringLiteral("could not copy the state file aside"));
    return {};
}

// A state file that could be neither read nor moved aside. Saves leave it alone
// for the rest of the run rather than overwrite what may still be recovered.
QString& keptUnreadable()
{
    static QString path;
    return path;
}

} // namespace

QJsonObject SavedState::toJson() const
{
    return JsonWriter()
        .put("outgoing", arrayOf(outgoing))
        .put("incoming", arrayOf(incoming))
        .put("syncs", arrayOf(syncs))
        .put("boxes", arrayOf(boxes))
        .object();
}

std::optional<SavedState> SavedState::fromJson(const QJsonObject& o)
{
    JsonReader r(o);
    SavedState s;
    s.outgoing = r.list<OutgoingTransfer>("outgoing");
    s.incoming = r.list<IncomingTransfer>("incoming");
    if (r.present("syncs")) {
        const QJsonArray records = r.array("syncs");
        for (const QJsonValue& v : records) {
            std::optional<SyncShare> share = v.isObject() ? SyncShare::fromJson(v.toObject()) : std::nullopt;
            if (share) {
                s.syncs.push_back(std::move(*share));
            } else {
                s.unreadableSyncs += 1;
                debugLog(QStringLiteral("saved state: a synced folder's record is unreadable and was left out"));
            }
        }
    }
    if (r.present("boxes"))
        s.boxes = r.list<ReceiveBox>("boxes");
    if (!r.ok()) {
        debugLog(QStringLiteral("saved state unreadable: ") + r.error());
        return std::nullopt;
    }
    return s;
}

QByteArray SavedState::encoded() const
{
    // The same document as toJson(), keys in the same order, put together as
    // text: an incoming transfer can hold a list of 100,000 files, whose text
    // is made once (FileList::json()) rather than at every save. An outgoing
    // transfer of as many files is tens of megabytes as JSON values and as
    // text: each one is encoded, appended and let go before the next, into
    // one growing text, so a save never holds every transfer's values, their
    // whole text and copies of it at once.
    const QJsonArray links = arrayOf(boxes);
    if (!finiteThroughout(links))
        return {};
    std::optional<QByteArray> sharesJson = sharesText(syncs);
    if (!sharesJson) {
        const QJsonArray shares = arrayOf(syncs);
        if (!finiteThroughout(shares))
            return {};
        sharesJson = wirejson::encode(shares);
    }
    QByteArray text = "{\"boxes\":";
    text += wirejson::encode(links);
    text += ",\"incoming\":[";
    bool first = true;
    for (const IncomingTransfer& t : incoming) {
        const std::optional<QByteArray> one = t.encoded();
        if (!one)
            return {};
        if (!first)
            text += ',';
        first = false;
        text += *one;
    }
    text += "],\"outgoing\":[";
    first = true;
    for (const OutgoingTransfer& t : outgoing) {
        const QJsonObject one = t.toJson();
        if (!finiteThroughout(one))
            return {};
        if (!first)
            text += ',';
        first = false;
        text += wirejson::encode(one);
    }
    text += "],\"syncs\":";
    text += *sharesJson;
    text += '}';
    return text;
}

void SavedState::save() const
{
    const QByteArray bytes = encoded();
    if (bytes.isEmpty()) {
        debugLog(QStringLiteral("saved state not written: it holds a number JSON cannot carry"));
        return;
    }
    const QString path = url();
    if (!keptUnreadable().isEmpty() && keptUnreadable() == path && QFileInfo::exists(path)) {
        debugLog(QStringLiteral("saved state not written: the unreadable state file could not be moved aside"));
        return;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || !file.commit()) {
        debugLog(QStringLiteral("saved state not written: ") + file.errorString());
        file.cancelWriting();
        return;
    }
    // The commit flushed the content; flushing the folder makes the new name
    // durable too, before anything that relies on the state goes ahead (a
    // received file taking the final name recorded here).
    const int folder
        = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

SavedState SavedState::load(QString* setAsidePath)
{
    const QString path = url();
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
        return {};
    QFile file(path);
    std::optional<SavedState> state;
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = file.readAll();
        if (file.error() == QFileDevice::NoError)
            if (const auto o = wirejson::parseObject(bytes))
                state = fromJson(*o);
        file.close();
    }
    if (state && state->unreadableSyncs == 0)
        return *state;
    if (state) {
        // The next save writes the state without the unreadable records;
        // the file as it was is kept first. When no copy can be made, saves
        // leave the file alone for this run.
        const QString aside = copyAside(path);
        if (aside.isEmpty())
            keptUnreadable() = path;
        if (setAsidePath)
            *setAsidePath = aside;
        return *state;
    }
    const QString aside = setAside(path);
    if (aside.isEmpty())
        keptUnreadable() = path;
    if (setAsidePath)
        *setAsidePath = aside;
    return {};
}

QString SavedState::url()
{
    if (Prefs::home())
        return QDir(folder()).filePath(QStringLiteral("transfers.json"));
    if (Prefs::selfTest())
        return QDir(folder()).filePath(QStringLiteral("kestrove-selftest.json"));
    return QDir(folder()).filePath(QStringLiteral("transfers.json"));
}

QString SavedState::folder()
{
    if (const auto h = Prefs::home()) {
        QDir().mkpath(*h);
        return *h;
    }
    if (Prefs::selfTest())
        return selfTestFolder();
    const QString f = QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
                          .filePath(QStringLiteral("Kestrove"));
    QDir().mkpath(f);
    return f;
}
