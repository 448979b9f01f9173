/*
 * Keeps keys by transfer id in one hash, with a mutex taken around each access.
 */
#include "key_table.h"

void KeyTable::set(const WireCrypto& crypto)
{
    std::lock_guard guard(lock_);
    keys_.insert(crypto.transferID(), crypto);
}

void KeyTable::remove(const QUuid& transferID)
{
    std::lock_guard guard(lock_);
    keys_.remove(transferID);
}

void KeyTable::replaceAll(const std::vector<WireCrypto>& keys)
{
    QHash<QUuid, WireCrypto> fresh;
    for (const auto& k : keys)
        fresh.insert(k.transferID(), k);
    // Locked only for the swap: fresh, declared before the guard, frees the old keys after the
    // lock is released.
    std::lock_guard guard(lock_);
    keys_.swap(fresh);
}

std::optional<WireCrypto> KeyTable::crypto(const QUuid& transferID) const
{
    std::lock_guard guard(lock_);
    const auto it = keys_.constFind(transferID);
    if (it == keys_.constEnd())
        return std::nullopt;
    // Copied out while the lock is held, so a later remove() cannot affect the caller's key.
    return *it;
}

bool KeyTable::contains(const QUuid& transferID) const
{
    std::lock_guard guard(lock_);
    return keys_.contains(transferID);
}

qsizetype KeyTable::size() const
{
    std::lock_guard guard(lock_);
    return keys_.size();
}
