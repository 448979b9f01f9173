#pragma once

#include "cloud/cloud_back_end.h"

// Dropbox: a copy is the folder "/<ID>" (made by the first object stored in
// it), parts go up as upload sessions and are read through public shared
// links; an upload slot is a temporary upload link that takes the whole
// object in one request. Its sign-in redirects to one fixed loopback port.
class DropboxBackEnd final : public CloudBackEnd {
public:
    CloudProvider provider() const override { return CloudProvider::dropbox; }

    QStringList domains() const override;
    QStringList bases() const override;

    bool signsIn() const override { return true; }
    bool isAvailable() const override;
    QString tokenURL() const override;
    void addClient(QMap<QString, QString>& form) const override;
    quint16 listenPort() const override;
    QString redirectURI(quint16 port) const override;
    std::optional<Authorization> authorization(quint16 port, const QString& challenge) const override;
    QCoro::Task<std::optional<QString>> fetchEmail(QString accessToken) const override;
    QCoro::Task<> revoke(QString accessToken) const override;

    QCoro::Task<QString> makeFolder(QString name, QString upperID, QString token) const override;
    QCoro::Task<std::optional<qint64>> freeSpace(QString token) const override;
    QCoro::Task<> deleteFolder(QString folder, QString token) const override;
    QCoro::Task<QString> uploadPart(
        CloudUpload::Part part, ChunkSource& source, CloudUpload::PartLayout layout) const override;
    QCoro::Task<QString> uploadSmall(
        QByteArray data, QString name, QString folder, QString token, CloudHTTP::Stop stop) const override;
    QCoro::Task<CloudUpload::Slot> mintSlot(QString name, QString folder, QString token) const override;
    QCoro::Task<bool> liesIn(QString ref, QString folder, QString token) const override;
    QCoro::Task<QString> uploadToSlot(QString slot, std::optional<QString> loc, qint64 size,
        CloudUpload::NextChunk next, std::function<void()> progress, CloudHTTP::Stop stop) const override;
    std::optional<int> mostSlotPieces() const override { return 16; }
    // The duration asked for a temporary upload link.
    double slotLifetime() const override { return slotSeconds; }
    static constexpr int slotSeconds = 14'400;

    QCoro::Task<QByteArray> fetch(QString ref, qint64 offset, std::optional<qint64> length, bool own) const override;
    bool refsNamePlaces() const override { return true; }
    int downloadWindow() const override { return 12; }

    // A public direct-download link of a stored object.
    static QCoro::Task<QString> share(QString path, QString token, CloudHTTP::Stop stop);
};
