#include "callback_registry.h"

#include "platform/main_thread.h"

void CallbackRegistry::expect(const WireCrypto& crypto)
{
    Q_ASSERT(onMainThread());
    const platform::Instant now = platform::Clock::monotonic();
    std::lock_guard guard(lock_);
    // Expired keys are never consulted again; dropping them here keeps the
    // table as small as the dial-backs currently awaited.
    expected_.removeIf([&](const auto& entry) { return entry.value().deadline <= now; });
    expected_.insert(crypto.transferID(), Expected { crypto, now.adding(lifetime) });
}

std::optional<WireCrypto> CallbackRegistry::crypto(const QUuid& transferID) const
{
    const platform::Instant now = platform::Clock::monotonic();
    std::lock_guard guard(lock_);
    const auto it = expected_.constFind(transferID);
    if (it == expected_.constEnd() || !(it->deadline > now))
        return std::nullopt;
    return it->crypto;
}

void CallbackRegistry::forget(const QUuid& transferID)
{
    Q_ASSERT(onMainThread());
    std::lock_guard guard(lock_);
    expected_.remove(transferID);
}
