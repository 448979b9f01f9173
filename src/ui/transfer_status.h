#pragma once

#include "send/sender.h"

#include <QString>
#include <QUuid>
#include <vector>

class AppModel;
struct IncomingTransfer;
struct OutgoingTransfer;

// The one-line status of a transfer wherever it gets a single line (sidebar
// rows, the activity bar, the queued line of the sent-transfer view), and
// the removal of a transfer from the transfer views. Widget-free.
namespace TransferStatus {

// A sent transfer; `waiting` is the sending engine's line of receivers.
QString outgoing(const OutgoingTransfer& transfer, const std::vector<Sender::Session>& waiting);
QString outgoing(const OutgoingTransfer& transfer, const AppModel& model);
QString incoming(const IncomingTransfer& transfer);

// Installs the two texts into the model, for the rows it builds itself.
void install(AppModel& model);

// The selection leaves the transfer first, then the engine removes it and
// the model saves. A received transfer that finished keeps its folder: only
// an unfinished download goes to the trash.
void deleteOutgoing(AppModel& model, const QUuid& id);
void deleteIncoming(AppModel& model, const QUuid& id);

} // namespace TransferStatus
