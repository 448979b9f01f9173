#pragma once

#include "cloud/cloud_back_end.h"

// The test provider: a cloud kept in the run's test folder
// (KESTROVE_CLOUD_TEST_DIR), without network, sign-in or token. A copy is a
// directory there, an object a file, a reference its path; nothing outside
// the folder is ever touched (see TestCloud). Tests may hold an object back
// or slow the writes down to catch an upload half way.
class TestCloudBackEnd final : public CloudBackEnd {
public:
    CloudProvider provider() const override { return CloudProvider::test; }

    QStringList domains() const override { return {}; }
    QStringList bases() const override { return {}; }

    bool signsIn() const override { return false; }
    bool isAvailable() const override;
    QString tokenURL() const override { return {}; }
    void addClient(QMap<QString, QString>&) const override { }
    quint16 listenPort() const override { return 0; }
    QString redirectURI(quint16) const override { return {}; }
    std::optional<Authorization> authorization(quint16, const QString&) const override { return std::nullopt; }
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

    // As long as the shortest of the real ones.
    double slotLifetime() const override { return 14'400.0; }

    QCoro::Task<QByteArray> fetch(QString ref, qint64 offset, std::optional<qint64> length, bool own) const override;
    bool refsNamePlaces() const override { return true; }
    int downloadWindow() const override { return 12; }
};
