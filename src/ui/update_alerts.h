#pragma once

#include <QString>
#include <memory>

class QMessageBox;
class QWidget;

// The updater's alerts as message boxes: installed into the updater for the
// windowed application, which also gets its "Check for Updates…" command.
// Main thread.
namespace UpdateAlerts {

// An alert not yet shown: one default button, or for the offer "Install and
// Restart" (the default) and "Later". Texts from the network are plain text.
std::unique_ptr<QMessageBox> make(const QString& message, const QString& informative, bool offer, QWidget* parent);

} // namespace UpdateAlerts
