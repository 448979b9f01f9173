/*
 * Stacks a caption label over a code label and fills both through the same setters that callers
 * use later, so first and later texts are treated alike.
 */
#include "code_badge.h"

#include "service/links.h"
#include "ui/theme.h"

#include <QLabel>
#include <QVBoxLayout>

CodeBadge::CodeBadge(const QString& linkID, const QString& caption, QWidget* parent)
    : QWidget(parent)
    , caption_(new QLabel(this))
    , code_(new QLabel(this))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    QFont small = Theme::font(Theme::TextStyle::caption2, QFont::DemiBold);
    // Adds one pixel between letters, whatever the font size, to keep the small capitals readable.
    small.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    caption_->setFont(small);
    caption_->setTextFormat(Qt::PlainText);
    QPalette secondary = caption_->palette();
    secondary.setColor(QPalette::WindowText, Theme::secondary());
    caption_->setPalette(secondary);
    QFont mono = Theme::monospaced(Theme::TextStyle::title, QFont::DemiBold);
    code_->setFont(mono);
    code_->setTextFormat(Qt::PlainText);
    code_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(caption_);
    column->addWidget(code_);
    setCaption(caption);
    setLinkID(linkID);
}

void CodeBadge::setLinkID(const QString& linkID)
{
    // The label holds the grouped form, so selecting and copying it takes the separators along.
    code_->setText(grouped(linkID));
    // Has to follow each new code, or screen readers would announce the previous one.
    code_->setAccessibleName(code_->text());
}

void CodeBadge::setCaption(const QString& caption)
{
    // Only the upper-case text is kept; the caption's original spelling isn't stored.
    caption_->setText(caption.toUpper());
}

QString CodeBadge::grouped(const QString& code)
{
    return Links::pretty(code);
}
