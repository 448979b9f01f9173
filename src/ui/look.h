#pragma once

#include <QColor>
#include <QIcon>
#include <QList>
#include <QString>

class QFont;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

// Small drawing helpers the shell's widgets share: the named tones of rows,
// symbol icons, and the plain-text forms of texts that may come from a peer.
namespace Look {

enum class Tone { primary, secondary, yellow, red, orange, green, lightBlue };

QColor color(Tone tone);

// Gives a widget's text a colour wherever it sits: a label takes WindowText
// on a window and Text inside a list or table, so both are set.
void setTextColor(QWidget* widget, const QColor& color);

// The icon for one of the interface's symbol names, in the tone.
QIcon symbol(const QString& name, Tone tone = Tone::secondary);

// A label that never reads its text as markup: names, projects and notes
// come from peers.
QLabel* plainLabel(const QString& text = {}, QWidget* parent = nullptr);

// A wrapping plain-text label in a font and colour, as the sheets write.
QLabel* textLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent);

// A sheet's title row: its symbol in the accent colour at the height of the
// title's font, then the title.
QHBoxLayout* sheetTitle(const QString& symbol, const QString& title, const QFont& font, QWidget* parent);

// A tooltip shown exactly as written, markup-like text included: Qt reads a
// tooltip as rich text when it merely looks like markup.
QString plainToolTip(const QString& text);

// A button text with its ampersands kept: a single "&" would otherwise mark
// a mnemonic and vanish.
QString buttonText(const QString& text);

// A flat button drawn as a link in the accent colour, with a pointing hand.
QPushButton* linkButton(const QString& text, QWidget* parent);

// Draws checkable buttons laid side by side as one segmented control: the
// chosen segment filled with the accent, the others on the card colour, the
// outer corners rounded. Fusion's own checked button reads as pressed and
// darker, so the chosen segment looked like the other one.
void segmented(const QList<QPushButton*>& buttons);

// A small indeterminate progress indicator.
QProgressBar* smallProgress(QWidget* parent);

// A label in the caption or body font that keeps to one line and shortens
// its text in the middle to the width it gets; the whole text is its tooltip.
QLabel* elidedLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent);
void setElidedText(QLabel* label, const QString& text);

} // namespace Look
