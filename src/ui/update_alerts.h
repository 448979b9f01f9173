#pragma once

#include <QFont>
#include <QString>
#include <memory>

class QMessageBox;
class QWidget;

// The updater's alerts as message boxes, which the windowed application
// shows as its face. Main thread.
namespace UpdateAlerts {

enum class Kind {
    news, // one button, an information icon
    failure, // one button, a warning icon
    offer, // "Install and Restart" (the default) and "Later"
};

// The width, from `from` and below `upTo`, at which a wrapped `text` in
// `font` breaks none of the web addresses it names.
int unbrokenWidth(const QString& text, const QFont& font, int from, int upTo);

// An alert not yet shown. Texts from the network are plain text.
std::unique_ptr<QMessageBox> make(const QString& message, const QString& informative, Kind kind, QWidget* parent);

} // namespace UpdateAlerts
