#pragma once

#include "cloud/cloud_back_end.h"

// Google Drive: a copy is a folder inside one "Kestrove" top folder (its id
// kept in the user defaults), parts go up as resumable uploads in chunks,
// and objects are made readable by anyone holding their id. Public reads
// have two routes; the one that last worked is tried first.
class DriveBackEnd final : public CloudBackEnd {
public:
    CloudProvider provider() const override { return CloudProvider::google; }

    QStringList domains() const override;
    QStringList bases() const override;

    bool signsIn() const override { return true; }
    bool isAvailable() const override;
    QString tokenURL() const override;
    void addClient(QMap<QString, QString>& form) const override;
    quint16 listenPort() const override { return 0; }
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

    // A resumable session lives a week.
    double slotLifetime() const override { return 7 * 86'400.0; }

    QCoro::Task<QByteArray> fetch(QString ref, qint64 offset, std::optional<qint64> length, bool own) const override;
    bool refsNamePlaces() const override { return false; }
    int downloadWindow() const override { return 8; }
};
