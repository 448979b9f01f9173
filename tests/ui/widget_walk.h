#pragma once

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QColor>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QStringList>
#include <QTextEdit>
#include <QWidget>

namespace testsupport {

// The fill of a button's face as drawn: a spot just inside its top edge,
// clear of its text.
inline QColor faceColor(QWidget* button)
{
    const QImage image = button->grab().toImage();
    return image.pixelColor(QPoint(button->width() / 2, 3) * image.devicePixelRatio());
}

// The widgets Tab visits from `root`'s first one, in order: the focus chain
// with the widgets that take keyboard focus, are shown and are enabled.
inline QList<QWidget*> tabOrder(QWidget* root)
{
    QList<QWidget*> order;
    QWidget* w = root;
    do {
        w = w->nextInFocusChain();
        if (w != root && root->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(root)
            && w->isEnabled() && !order.contains(w))
            order.append(w);
    } while (w != root);
    return order;
}

inline bool interactive(const QWidget* w)
{
    return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QLineEdit*>(w)
        || qobject_cast<const QTextEdit*>(w) || qobject_cast<const QComboBox*>(w)
        || qobject_cast<const QAbstractSpinBox*>(w);
}

// Interactive widgets under `root` without an accessible name, by class.
inline QStringList unnamed(QWidget* root)
{
    QStringList out;
    for (QWidget* w : root->findChildren<QWidget*>())
        if (interactive(w) && w->accessibleName().isEmpty())
            out << QString::fromLatin1(w->metaObject()->className()) + u' ' + w->objectName();
    return out;
}

// The accessible names of widgets, in order.
inline QStringList names(const QList<QWidget*>& widgets)
{
    QStringList out;
    for (QWidget* w : widgets)
        out << w->accessibleName();
    return out;
}

} // namespace testsupport
