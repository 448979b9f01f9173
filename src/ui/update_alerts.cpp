/*
 * Builds the updater's message boxes without showing them, and searches for a text width that
 * keeps web addresses whole. The kind chooses icon and buttons; the informative text decides the
 * width of its label. The caller owns the returned box.
 */
#include "update_alerts.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextLayout>
#include <algorithm>

namespace UpdateAlerts {

int unbrokenWidth(const QString& text, const QFont& font, int from, int upTo)
{
    // An address runs to the next white space, so a full stop right after it counts as part of it.
    static const QRegularExpression address(QStringLiteral("\\S+://\\S+"));
    QStringList addresses;
    for (auto m = address.globalMatch(text); m.hasNext();)
        addresses << m.next().captured();
    const QFontMetrics metrics(font);
    int width = from;
    for (const QString& a : addresses)
        width = std::max(width, metrics.horizontalAdvance(a) + 2);
    // The search starts at the longest address plus 2, if that exceeds the given start, and widens
    // by 8 until a trial layout breaks no address. An address 400 wide with a start of 320 makes
    // the first trial 402.
    for (; width < upTo; width += 8) {
        QTextLayout layout(text, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        bool whole = true;
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            const int start = line.textStart(), end = start + line.textLength();
            for (auto m = address.globalMatch(text); m.hasNext();) {
                const auto found = m.next();
                // An address that starts on this line must end on it.
                if (found.capturedStart() >= start && found.capturedStart() < end && found.capturedEnd() > end)
                    whole = false;
            }
        }
        layout.endLayout();
        if (whole)
            break;
    }
    // The start or the last step can pass the limit, so the result is cut to it; an address wider
    // than the limit can still be broken.
    return std::min(width, upTo);
}

std::unique_ptr<QMessageBox> make(const QString& message, const QString& informative, Kind kind, QWidget* parent)
{
    const bool offer = kind == Kind::offer;
    auto box = std::make_unique<QMessageBox>(kind == Kind::failure ? QMessageBox::Warning : QMessageBox::Information,
        QStringLiteral("Kestrove"), message, QMessageBox::NoButton, parent);
    box->setObjectName(offer ? QStringLiteral("updateOffer") : QStringLiteral("updateAlert"));
    box->setTextFormat(Qt::PlainText);
    // Qt creates the informative label when this text is set, so the lookup by name below has to
    // come after it.
    box->setInformativeText(informative);
    // The texts name the site's address, which a wrapped label breaks after
    // any "/" (or anywhere, were it longer than a line). The label takes the
    // narrowest width from a comfortable one up at which no address is
    // broken.
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setFixedWidth(UpdateAlerts::unbrokenWidth(informative, label->font(), 320, 640));
    if (offer) {
        QPushButton* install = box->addButton(QStringLiteral("Install and Restart"), QMessageBox::AcceptRole);
        QPushButton* later = box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
        box->setDefaultButton(install);
        // Escape and closing the box both count as declining.
        box->setEscapeButton(later);
    } else {
        box->setStandardButtons(QMessageBox::Ok);
    }
    return box;
}

} // namespace UpdateAlerts
