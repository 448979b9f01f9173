#include "sync_headers.h"

#include "model/json_forms.h"
#include "net/wire_message.h"
#include "platform/wire_json.h"

#include <charconv>
#include <cmath>

QJsonObject SyncHelloHeader::toJson() const
{
    return JsonWriter().put("peerID", peerID).put("name", name).put("email", email).object();
}

std::optional<SyncHelloHeader> SyncHelloHeader::fromJson(const QJsonObject& o, QString* why)
{
    JsonReader r(o);
    return finishRead(r, SyncHelloHeader { r.uuid("peerID"), r.text("name"), r.optText("email") }, why);
}

QJsonObject SyncInfoHeader::toJson() const
{
    return JsonWriter()
        .put("name", name)
        .put("readWrite", readWrite)
        .put("hostName", hostName)
        .put("company", company)
        .object();
}

std::optional<SyncInfoHeader> SyncInfoHeader::fromJson(const QJsonObject& o, QString* why)
{
    JsonReader r(o);
    return finishRead(
        r, SyncInfoHeader { r.text("name"), r.flag("readWrite"), r.text("hostName"), r.optText("company") }, why);
}

QJsonObject SyncListHeader::toJson() const
{
    QJsonObject list;
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        list.insert(it.key(), it.value().toJson());
    return JsonWriter().put("files", list).object();
}

std::optional<SyncListHeader> SyncListHeader::fromJson(const QJsonObject& o, QString* why)
{
    JsonReader r(o);
    SyncListHeader h;
    const QJsonObject list = r.object("files");
    for (auto it = list.begin(); it != list.end() && r.ok(); ++it) {
        const auto state = it.value().isObject() ? FileState::fromJson(it.value().toObject()) : std::nullopt;
        if (!state)
            r.fail(QStringLiteral("unreadable state of \"%1\"").arg(it.key()));
        else
            h.files.insert(it.key(), *state);
    }
    return finishRead(r, std::move(h), why);
}

namespace {

// Reads the text of the list written by SyncListHeader::message (and by the
// JSON writer): {"files":{"<path>":{"mtime":<number>,"size":<integer>},...}}
// with nothing between the tokens and no escape in a path. None for
// anything else, which the JSON reader then reads.
class ListReader {
public:
    explicit ListReader(const QByteArray& text)
        : at_(text.constData())
        , end_(text.constData() + text.size())
    {
    }

    std::optional<QMap<QString, FileState>> read()
    {
        QMap<QString, FileState> files;
        if (!take("{\"files\":{"))
            return std::nullopt;
        qsizetype members = 0;
        if (!take("}")) {
            do {
                const char* keyStart = at_;
                if (!take("\""))
                    return std::nullopt;
                ++keyStart;
                while (at_ < end_ && *at_ != '"' && *at_ != '\\' && uchar(*at_) >= 0x20)
                    ++at_;
                if (at_ >= end_ || *at_ != '"')
                    return std::nullopt;
                const QByteArrayView keyBytes(keyStart, at_ - keyStart);
                ++at_;
                const QString key = QString::fromUtf8(keyBytes);
                // Text that is not valid UTF-8 is the JSON reader's to refuse.
                if (key.toUtf8() != keyBytes)
                    return std::nullopt;
                FileState state;
                if (!take(":{\"mtime\":") || !number(&state.mtime) || !take(",\"size\":") || !integer(&state.size)
                    || !take("}"))
                    return std::nullopt;
                files.insert(files.constEnd(), key, state);
                ++members;
            } while (take(","));
            if (!take("}"))
                return std::nullopt;
        }
        // A path named twice is the JSON reader's to settle.
        if (!take("}") || at_ != end_ || files.size() != members)
            return std::nullopt;
        return files;
    }

private:
    bool take(std::string_view token)
    {
        if (end_ - at_ < qsizetype(token.size()) || std::string_view(at_, token.size()) != token)
            return false;
        at_ += token.size();
        return true;
    }

    // A JSON number's text: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    const char* numberEnd(bool* whole) const
    {
        const char* p = at_;
        *whole = true;
        const auto digits = [&] {
            const char* from = p;
            while (p < end_ && *p >= '0' && *p <= '9')
                ++p;
            return p - from;
        };
        if (p < end_ && *p == '-')
            ++p;
        const char* first = p;
        const auto n = digits();
        if (n == 0 || (n > 1 && *first == '0'))
            return nullptr;
        if (p < end_ && *p == '.') {
            ++p;
            *whole = false;
            if (digits() == 0)
                return nullptr;
        }
        if (p < end_ && (*p == 'e' || *p == 'E')) {
            ++p;
            *whole = false;
            if (p < end_ && (*p == '+' || *p == '-'))
                ++p;
            if (digits() == 0)
                return nullptr;
        }
        return p;
    }

    bool number(double* out)
    {
        bool whole = false;
        const char* e = numberEnd(&whole);
        if (!e)
            return false;
        const auto [ptr, ec] = std::from_chars(at_, e, *out);
        if (ec != std::errc() || ptr != e || !std::isfinite(*out))
            return false;
        at_ = e;
        return true;
    }

    bool integer(qint64* out)
    {
        bool whole = false;
        const char* e = numberEnd(&whole);
        if (!e || !whole)
            return false;
        long long v = 0;
        const auto [ptr, ec] = std::from_chars(at_, e, v);
        if (ec != std::errc() || ptr != e)
            return false;
        *out = qint64(v);
        at_ = e;
        return true;
    }

    const char* at_;
    const char* end_;
};

} // namespace

WireMessage SyncListHeader::message(const QMap<QString, FileState>& files)
{
    const std::optional<QByteArray> list = jsonforms::fileStateMapText(files);
    if (!list)
        return WireMessage(WireKind::syncList, SyncListHeader { files });
    return WireMessage(WireKind::syncList, "{\"files\":" + *list + '}', QByteArray());
}

std::optional<SyncListHeader> SyncListHeader::read(const WireMessage& message)
{
    if (auto files = ListReader(message.header).read())
        return SyncListHeader { std::move(*files) };
    return message.decode<SyncListHeader>();
}

QJsonObject SyncGetHeader::toJson() const
{
    return JsonWriter()
        .put("path", path)
        .put("state", state.toJson())
        .put("index", index)
        .put("pieceSize", pieceSize)
        .object();
}

std::optional<SyncGetHeader> SyncGetHeader::fromJson(const QJsonObject& o, QString* why)
{
    JsonReader r(o);
    SyncGetHeader h;
    h.path = r.text("path");
    h.state = r.record<FileState>("state").value_or(FileState {});
    h.index = r.int64("index");
    h.pieceSize = r.int64("pieceSize");
    return finishRead(r, std::move(h), why);
}

QJsonObject SyncPieceHeader::toJson() const
{
    return JsonWriter().put("path", path).put("index", index).put("ok", ok).object();
}

std::optional<SyncPieceHeader> SyncPieceHeader::fromJson(const QJsonObject& o, QString* why)
{
    JsonReader r(o);
    return finishRead(r, SyncPieceHeader { r.text("path"), r.int64("index"), r.flag("ok") }, why);
}
