#include "link_payload_builder.h"
#include "model/prefs.h"
#include "net/network_info.h"
#include "net/port_mapper.h"
#include "sender.h"
#include "service/account.h"

LinkPayload Sender::payload(const OutgoingTransfer& transfer) const
{
    App* model = app();
    PortMapper* mapper = model ? model->portMapper() : nullptr;
    LinkPayloadBuilder::Reach reach;
    reach.hosts = NetworkInfo::linkHosts(mapper ? mapper->publicAddress() : std::nullopt);
    reach.port = Prefs::port();
    reach.publicPort = mapper ? mapper->publicPort() : std::nullopt;
    // A signed-out account publishes its empty user id; only a missing
    // model (while quitting) leaves the id out.
    if (model) {
        Account* account = model->account();
        reach.uid = account ? account->uid() : QString();
    }
    reach.installID = Prefs::installID();
    return LinkPayloadBuilder::build(transfer, reach, platform::Clock::now());
}
