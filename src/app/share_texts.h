#pragma once

#include <QString>
#include <QStringList>

struct OutgoingTransfer;
struct IncomingTransfer;
struct SyncShare;

// The words with which a user passes a transfer or a shared folder on: every
// view and the cloud-copy completion take them from here so they all say the
// same. Each text carries both ways in: the web link, and the kestrove://
// address with the grouped code for people who already have the application.
// Pure functions of the records; only the web base is read from the settings.
namespace ShareTexts {

// Invitation for an outgoing transfer, and the subject of its e-mail.
QString emailBody(const OutgoingTransfer& t);
QString emailSubject(const OutgoingTransfer& t);

// Invitation for a shared folder (empty when the share has no link id), and
// the subject of its e-mail.
QString syncBody(const SyncShare& share);
QString syncSubject(const SyncShare& share);

// Passing a received package on, the subject of that e-mail, and what a plain
// copy puts on the clipboard: the web link, or the code without a link id.
QString forwardBody(const IncomingTransfer& t);
QString forwardSubject(const IncomingTransfer& t);
QString forwardPlain(const IncomingTransfer& t);

// Asking someone to send files: `email` is the account's address (empty when
// signed out), `displayName` the name the user goes by.
QString requestFilesBody(const QString& email, const QString& displayName);
QString requestFilesSubject();

} // namespace ShareTexts
