#pragma once

#include "send/sender.h"
#include "support/fake_copies_app.h"

namespace testsupport {

// The cloud copies' view of a real sending engine: its transfers, edits and
// payloads; the rest is recorded as by FakeCopiesApp.
class SenderCopiesApp : public FakeCopiesApp {
public:
    explicit SenderCopiesApp(Sender& sender)
        : sender_(sender)
    {
    }
    std::vector<OutgoingTransfer> outgoing() override { return sender_.transfers(); }
    bool editOutgoing(const QUuid& id, const std::function<void(OutgoingTransfer&)>& change) override
    {
        return sender_.editTransfer(id, change);
    }
    LinkPayload payload(const OutgoingTransfer& t) override { return sender_.payload(t); }

private:
    Sender& sender_;
};

} // namespace testsupport
