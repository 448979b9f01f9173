#pragma once

#include "model/link_payload.h"
#include "model/outgoing_transfer.h"

#include <QString>
#include <QStringList>
#include <QUuid>
#include <functional>
#include <vector>

namespace testsupport {

// What the fake applications of the engines share: an outgoing list of their
// own, a link payload naming the transfer and its sender (with `hosts` and
// `port` when set), and a record of notifications and saves. `App` is the
// engine's view of the application.
template <typename App> class FakeOutgoingApp : public App {
public:
    struct Note {
        QString title;
        QString body;
        friend bool operator==(const Note&, const Note&) = default;
    };

    std::vector<OutgoingTransfer> outgoing() override { return transfers; }
    bool editOutgoing(const QUuid& id, const std::function<void(OutgoingTransfer&)>& change) override
    {
        for (OutgoingTransfer& t : transfers)
            if (t.id == id) {
                change(t);
                return true;
            }
        return false;
    }
    LinkPayload payload(const OutgoingTransfer& t) override
    {
        LinkPayload p;
        p.t = t.id;
        p.s = t.secret;
        p.h = hosts;
        p.p = port;
        p.n = t.fromName;
        p.j = t.project;
        return p;
    }
    void notify(const QString& title, const QString& body) override { notes.push_back({ title, body }); }
    void save() override { ++saves; }

    std::vector<OutgoingTransfer> transfers;
    QStringList hosts;
    quint16 port = 0;
    std::vector<Note> notes;
    int saves = 0;
};

} // namespace testsupport
