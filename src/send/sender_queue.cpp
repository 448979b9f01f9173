// The line of receivers that asked to start, and the one being served.

#include "sender.h"

#include <QHash>
#include <algorithm>
#include <limits>

std::vector<QString> Sender::queue() const
{
    QHash<QUuid, double> created;
    for (const auto& t : transfers_) {
        if (!created.contains(t.id))
            created.insert(t.id, t.created.seconds);
    }
    struct Entry {
        double created;
        double askedAt;
        QString key;
    };
    std::vector<Entry> line;
    for (const auto& [key, session] : sessions_) {
        if (!session.wantsStart)
            continue;
        // A session whose transfer is gone goes behind everyone.
        const double when = created.value(session.transferID, std::numeric_limits<double>::infinity());
        line.push_back({ when, session.askedAt.seconds, key });
    }
    // Oldest transfer first whichever receiver asked first; askedAt only
    // orders receivers of transfers created at the same instant.
    std::stable_sort(line.begin(), line.end(), [](const Entry& a, const Entry& b) {
        return std::pair(a.created, a.askedAt) < std::pair(b.created, b.askedAt);
    });
    std::vector<QString> keys;
    keys.reserve(line.size());
    for (const auto& e : line)
        keys.push_back(e.key);
    // Once served, a session keeps the head until it leaves the line.
    if (activeKey_) {
        if (auto it = std::find(keys.begin(), keys.end(), *activeKey_); it != keys.end())
            std::rotate(keys.begin(), it, it + 1);
    }
    return keys;
}

void Sender::updateQueue()
{
    std::vector<QString> line = queue();
    const auto current = activeKey_ ? sessions_.find(*activeKey_) : sessions_.end();
    if (current == sessions_.end() || !current->second.wantsStart)
        setActiveKey(line.empty() ? std::nullopt : std::optional<QString>(line.front()));
    line = queue();

    std::optional<QString> project;
    if (!line.empty()) {
        if (const OutgoingTransfer* t = findTransfer(sessions_.at(line.front()).transferID))
            project = t->project;
    }
    bool edited = false;
    for (size_t position = 0; position < line.size(); ++position) {
        const Session& session = sessions_.at(line[position]);
        if (!session.links.empty()) {
            const QueuedHeader header { qint64(position), position == 0 ? std::nullopt : project };
            session.links.front()->send(WireMessage(WireKind::queued, header));
        }
        if (OutgoingTransfer* t = findTransfer(session.transferID); t && t->state != OutgoingTransfer::State::done) {
            const auto state = position == 0 ? OutgoingTransfer::State::sending : OutgoingTransfer::State::queued;
            if (t->state != state) {
                t->state = state;
                edited = true;
            }
        }
    }
    if (edited)
        emit changed();
}
