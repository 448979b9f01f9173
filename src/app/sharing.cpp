/*
 * Hands finished texts to the desktop, either as a mailto: address for its mail handler or through
 * the clipboard. compose() picks between the two, and both routes stop early when no graphical
 * application object exists. Building the address needs no desktop, so mailtoUrl() works without
 * one.
 */
#include "sharing.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMimeData>

namespace Sharing {

namespace {

// A plain QCoreApplication, or no application object yet, makes the cast yield null.
bool haveDesktop()
{
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

// Everything outside the unreserved set is escaped, including "&", "=", "?",
// "," and line feeds, which a mail client would otherwise read as structure.
QString encoded(const QString& text, const QByteArray& keep = {})
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text, keep));
}

} // namespace

QUrl mailtoUrl(const QStringList& recipients, const QString& subject, const QString& body)
{
    // Blank recipients are dropped. A comma inside an address is escaped, so the only literal
    // commas are those that separate recipients.
    QStringList to;
    for (const QString& r : recipients)
        if (!r.trimmed().isEmpty())
            to << encoded(r.trimmed(), "@");
    QString text = QStringLiteral("mailto:") + to.join(u',');
    QStringList fields;
    if (!subject.isEmpty())
        fields << QStringLiteral("subject=") + encoded(subject);
    if (!body.isEmpty())
        fields << QStringLiteral("body=") + encoded(body);
    if (!fields.isEmpty())
        text += u'?' + fields.join(u'&');
    // The parts are already percent-encoded, so strict parsing is used, which corrects nothing.
    return QUrl(text, QUrl::StrictMode);
}

bool compose(Service service, const QStringList& recipients, const QString& subject, const QString& body)
{
    if (!haveDesktop())
        return false;
    if (service == Service::message)
        return copyText(body);
    // True means the desktop accepted the address, not that a mail was sent.
    return QDesktopServices::openUrl(mailtoUrl(recipients, subject, body));
}

bool copyText(const QString& text)
{
    if (!haveDesktop())
        return false;
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return false;
    clipboard->clear();
    clipboard->setText(text);
    return true;
}

} // namespace Sharing
