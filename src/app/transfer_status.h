#pragma once

#include "send/sender.h"

#include <QString>
#include <vector>

class AppModel;
struct IncomingTransfer;
struct OutgoingTransfer;

// The one-line status of a transfer wherever it gets a single line (sidebar
// rows, the activity bar, the tray, the queued line of the sent-transfer
// view). Kept beside the model so the application reads the same with or
// without windows.
namespace TransferStatus {

// A sent transfer; `waiting` is the sending engine's line of receivers.
QString outgoing(const OutgoingTransfer& transfer, const std::vector<Sender::Session>& waiting);
QString outgoing(const OutgoingTransfer& transfer, const AppModel& model);
QString incoming(const IncomingTransfer& transfer);

} // namespace TransferStatus
