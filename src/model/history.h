#pragma once

#include "history_entry.h"

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>
#include <optional>
#include <vector>

struct IncomingTransfer;
struct OutgoingTransfer;

// Every package this computer sent or received, kept in history.json beside
// the saved state after the transfers themselves are gone, for the history
// window. One instance, owned by the central model; main thread, no lock.
class History : public QObject {
    Q_OBJECT

public:
    // Loads history.json from the state folder, or from `url` when given. An
    // unreadable file is moved aside and the history starts empty.
    explicit History(std::optional<QString> url = std::nullopt, QObject* parent = nullptr);

    // Newest `created` first after every update.
    const std::vector<HistoryEntry>& entries() const { return entries_; }

    // Merges the current transfer lists into the entries, marks entries whose
    // transfer is in neither list as removed, sorts and writes.
    void update(const std::vector<OutgoingTransfer>& sent, const std::vector<IncomingTransfer>& received);

    // Records that `name` fetched the package of entry `id` at `at`; nothing
    // when there is no such entry.
    void noteDownload(const QUuid& id, const QString& name, platform::Date at);

    // Drops the entries with these ids.
    void forget(const QSet<QUuid>& ids);

    // history.json in the folder of the saved state (worked out on every write).
    QString url() const;

signals:
    void changed();

private:
    void setEntries(std::vector<HistoryEntry> entries);
    void write();

    std::optional<QString> url_;
    std::vector<HistoryEntry> entries_;
    // The bytes last read from or successfully written to the file.
    QByteArray saved_;
    // Set when an unreadable file could not be moved aside: it is then never
    // overwritten in this run.
    bool keepFile_ = false;
};
