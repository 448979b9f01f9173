#pragma once

#include "net/link_owner.h"
#include "net/wire_crypto.h"

#include <QHash>
#include <QUuid>
#include <mutex>
#include <optional>
#include <vector>

// Transfer id to key for every transfer, share or link whose connections an
// owner accepts. The sending engine, the folder-sync engine and the receiving
// links each own one; their owner writes it on the main thread while the key
// lookup of accepted links reads it on their queues. Every member holds the
// lock for its whole body, which never does more than touch the map.
class KeyTable : public LinkKeys {
public:
    // Stores the key under its transfer id, replacing an earlier one.
    void set(const WireCrypto& crypto);
    void remove(const QUuid& transferID);
    // Replaces the whole table at once, so a reader never sees it half built.
    void replaceAll(const std::vector<WireCrypto>& keys);

    std::optional<WireCrypto> crypto(const QUuid& transferID) const override;
    bool contains(const QUuid& transferID) const;
    qsizetype size() const;

private:
    mutable std::mutex lock_;
    QHash<QUuid, WireCrypto> keys_;
};
