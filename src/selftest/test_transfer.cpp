/*
 * Gives the test drivers the steps of a scripted transfer: make() builds a record from a path,
 * add() hands it to the sending engine and saves, and code() turns the engine's entry into text.
 * writePrivate() and readUtf8() then carry that text between instances through a file.
 */
#include "test_transfer.h"

#include "app/app_model.h"
#include "app/file_picking.h"
#include "model/link_payload.h"
#include "net/wire_crypto.h"
#include "platform/clock.h"
#include "send/sender.h"
#include "service/links.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>
#include <algorithm>

namespace TestTransfer {

OutgoingTransfer make(const QString& path, const QString& fromName, const QString& company, const QString& project,
    const QString& details)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    const std::vector<PickedFile> picked = FilePicking::expand({ QUrl::fromLocalFile(absolute) });
    OutgoingTransfer t;
    t.id = QUuid::createUuid();
    t.linkID = Links::newID();
    t.secret = WireCrypto::newSecret();
    t.fromName = fromName;
    t.company = company;
    t.project = project;
    t.details = details;
    t.setPicked(picked);
    t.created = platform::Clock::now();
    t.state = OutgoingTransfer::State::waiting;
    return t;
}

void add(AppModel& model, const OutgoingTransfer& transfer)
{
    model.sender()->add(transfer);
    model.save();
}

QString code(AppModel& model, const OutgoingTransfer& transfer)
{
    const auto& transfers = model.sender()->transfers();
    const auto it = std::find_if(
        transfers.begin(), transfers.end(), [&](const OutgoingTransfer& t) { return t.id == transfer.id; });
    // The engine's entry may have been edited since the caller's copy was made; the copy serves
    // only when the engine holds none.
    return model.sender()->payload(it != transfers.end() ? *it : transfer).code();
}

void writePrivate(const QString& path, const QString& text)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    const QByteArray bytes = text.toUtf8();
    // Access is narrowed before the commit, so the file takes its final name already private; when
    // a step before the commit fails, the file there before stays.
    if (file.write(bytes) != bytes.size() || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || !file.commit())
        file.cancelWriting();
}

std::optional<QString> readUtf8(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QStringDecoder decode(QStringDecoder::Utf8);
    // The decoder's result is lazy: converting it to QString does the work, so hasError() must
    // come after.
    const QString text = decode(file.readAll());
    if (decode.hasError())
        return std::nullopt;
    return text;
}

} // namespace TestTransfer
