#pragma once

#include "cloud/cloud_http.h"
#include "cloud/cloud_upload.h"
#include "model/cloud_provider.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>

class ChunkSource;

// One cloud provider's side of what the cloud layer does: where it may be
// reached, how its sign-in goes, the requests that store a copy and the
// reads that fetch one. CloudAddress, CloudAccount, CloudUpload and
// CloudDownload hold the rules every provider shares and call this for the
// rest; `of` is the one place a provider picks its back end. A back end is
// one constant object for the life of the process: its members may be called
// from any thread, its coroutines on any thread with an event loop.
class CloudBackEnd {
public:
    virtual ~CloudBackEnd() = default;

    static const CloudBackEnd& of(CloudProvider provider);

    virtual CloudProvider provider() const = 0;

    // ---- addresses

    // The provider's own domains: each a host, or the parent of hosts, it
    // serves its API, uploads, downloads and redirects from.
    virtual QStringList domains() const = 0;
    // Its configured base addresses, whose origins are allowed as they are.
    virtual QStringList bases() const = 0;

    // ---- the account

    // Whether the user signs in through the browser; a provider that does
    // not is connected exactly when it is available, and never holds a token.
    virtual bool signsIn() const = 0;
    // Whether this run may offer the provider at all (its client
    // registration is set, or the test folder exists).
    virtual bool isAvailable() const = 0;
    // Where refresh and authorization-code grants go.
    virtual QString tokenURL() const = 0;
    // Adds the client's own fields to a token request's form.
    virtual void addClient(QMap<QString, QString>& form) const = 0;
    // The loopback port a sign-in listens on; 0 for any free one.
    virtual quint16 listenPort() const = 0;
    virtual QString redirectURI(quint16 port) const = 0;
    // The authorization page and its query items, in order, before "state";
    // none for a provider without sign-in.
    struct Authorization {
        QString page;
        QList<std::pair<QString, QString>> items;
    };
    virtual std::optional<Authorization> authorization(quint16 port, const QString& challenge) const = 0;
    // The signed-in user's address; throws when it cannot be asked.
    virtual QCoro::Task<std::optional<QString>> fetchEmail(QString accessToken) const = 0;
    // Gives a token up at sign-out, where the provider offers that; never throws.
    virtual QCoro::Task<> revoke(QString accessToken) const = 0;

    // ---- storing a copy (see CloudUpload for what each promises)

    // `upperID` is the copy's id in capitals.
    virtual QCoro::Task<QString> makeFolder(QString name, QString upperID, QString token) const = 0;
    // May throw: the caller takes a failure as unknown room.
    virtual QCoro::Task<std::optional<qint64>> freeSpace(QString token) const = 0;
    virtual QCoro::Task<> deleteFolder(QString folder, QString token) const = 0;
    // Streams a part's sealed chunks from `source` as one object.
    virtual QCoro::Task<QString> uploadPart(
        CloudUpload::Part part, ChunkSource& source, CloudUpload::PartLayout layout) const = 0;
    virtual QCoro::Task<QString> uploadSmall(
        QByteArray data, QString name, QString folder, QString token, CloudHTTP::Stop stop) const = 0;
    virtual QCoro::Task<CloudUpload::Slot> mintSlot(QString name, QString folder, QString token) const = 0;
    virtual QCoro::Task<bool> liesIn(QString ref, QString folder, QString token) const = 0;
    virtual QCoro::Task<QString> uploadToSlot(QString slot, std::optional<QString> loc, qint64 size,
        CloudUpload::NextChunk next, std::function<void()> progress, CloudHTTP::Stop stop) const = 0;
    // Seconds a minted slot stays usable at the provider.
    virtual double slotLifetime() const = 0;
    // Most pieces per part of a copy written through slots: a provider whose
    // slot takes the whole object in one request keeps parts small. None
    // for no bound.
    virtual std::optional<int> mostSlotPieces() const { return std::nullopt; }

    // ---- reading a copy (see CloudDownload::fetch; the range is checked and not empty)

    virtual QCoro::Task<QByteArray> fetch(QString ref, qint64 offset, std::optional<qint64> length, bool own) const = 0;
    // Whether a reference names the folder its object lies in (a path), so a
    // reader can check where it points; bare ids carry no place.
    virtual bool refsNamePlaces() const = 0;
    // Pieces one transfer fetches at once, before the bound on bytes held.
    virtual int downloadWindow() const = 0;
};

// What the back ends share of talking to a provider. Any thread.
namespace CloudCalls {

bool ok(int status);
// At most `limit` bytes of an answer as text, cut sequences shown as U+FFFD.
QString decoded(QByteArrayView body, qsizetype limit);
// The text under `key` of a JSON object answer; none for anything else.
std::optional<QString> textOf(const QByteArray& body, const char* key);
QNetworkRequest request(const QUrl& url, int timeoutSeconds);

} // namespace CloudCalls
