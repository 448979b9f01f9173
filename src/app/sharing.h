#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

// The sharing services a text can be handed to on Linux: e-mail through the
// desktop's mailto: handler, and "message", which has no common service here
// and copies the text to the clipboard for any messenger. Both need a
// graphical session; without one (headless runs) they do nothing. Main thread.
namespace Sharing {

enum class Service { email, message };

// mailto: address with every recipient, subject and body percent-encoded, so
// nothing in a text can add headers or further recipients.
QUrl mailtoUrl(const QStringList& recipients, const QString& subject, const QString& body);

// Hands the text to the service: e-mail opens a new message with the
// recipients and subject; message copies the body only. False when the
// service is not available.
bool compose(Service service, const QStringList& recipients, const QString& subject, const QString& body);

// Replaces the clipboard with plain text; false without a graphical session.
bool copyText(const QString& text);

} // namespace Sharing
