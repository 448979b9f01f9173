#pragma once

#include "ui/look.h"

#include <QString>
#include <QWidget>

class QVBoxLayout;
class QScrollArea;

// The one scrolling column of a detail pane: at most 760 wide, centred,
// 24 of inset on every side. The caller fills `column()`.
class DetailColumn : public QWidget {
    Q_OBJECT

public:
    DetailColumn(int spacing, QWidget* parent = nullptr);

    QVBoxLayout* column() const { return column_; }
    QWidget* content() const { return content_; }
    // Empties the column for a fresh build.
    void clear();

private:
    QScrollArea* scroll_;
    QWidget* content_;
    QVBoxLayout* column_;
};

namespace Look {

// A labelled line: the symbol at the height of the font, tinted with the tone,
// then the plain text, wrapping.
QWidget* line(const QString& symbol, const QString& text, Tone tone, const QFont& font, QWidget* parent);

// "Choose a transfer" in the secondary colour, centred.
QWidget* placeholder(const QString& text, QWidget* parent);

} // namespace Look
