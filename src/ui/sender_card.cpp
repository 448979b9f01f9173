/*
 * Lays out one card in a single pass: the details column takes the free width, with the logo and
 * the remove button to its right. Texts come from SenderCardRules functions fed with the same
 * input, and a part with nothing to show is never created rather than hidden. The card keeps none
 * of these values, so changed input needs a new card.
 */
#include "sender_card.h"

#include "ui/detail_column.h"
#include "ui/theme.h"
#include "ui/trash_button.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

SenderCard::SenderCard(
    const SenderCardRules::Input& in, const QImage& logo, std::function<void()> onTrash, QWidget* parent)
    : QWidget(parent)
{
    using namespace SenderCardRules;
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);

    auto* details = new QVBoxLayout;
    details->setSpacing(4);
    auto* titleLabel
        = Look::textLabel(title(in), Theme::font(Theme::TextStyle::title2, QFont::DemiBold), Theme::text(), this);
    titleLabel->setObjectName(QStringLiteral("title"));
    details->addWidget(titleLabel);

    auto* who = new QHBoxLayout;
    who->setSpacing(6);
    auto* whoText
        = Look::line(whoSymbol(in), whoLine(in), Look::Tone::primary, Theme::font(Theme::TextStyle::body), this);
    whoText->setObjectName(QStringLiteral("who"));
    // Keeps this text on one row beside the optional detail. The inner label is looked up by
    // object name, so renaming it would silently bring its own wrapping back.
    if (auto* text = whoText->findChild<QLabel*>(QStringLiteral("lineText")))
        text->setWordWrap(false);
    who->addWidget(whoText);
    if (const auto extra = whoDetail(in)) {
        auto* mail = Look::textLabel(*extra, Theme::font(Theme::TextStyle::body), Theme::secondary(), this);
        mail->setObjectName(QStringLiteral("whoDetail"));
        who->addWidget(mail);
    }
    who->addStretch(1);
    details->addLayout(who);

    auto* count = Look::textLabel(countLine(in), Theme::font(Theme::TextStyle::body), Theme::secondary(), this);
    count->setObjectName(QStringLiteral("count"));
    details->addWidget(count);

    const QString heading = messageHeading(in);
    // An empty heading leaves out the whole block. A non-empty one must mean that in.details holds
    // a value, because it is dereferenced below.
    if (!heading.isEmpty()) {
        details->addSpacing(6);
        auto* block = new ThemedCard(8, Theme::accentSoft(), this);
        block->setObjectName(QStringLiteral("message"));
        block->setMaximumWidth(560);
        auto* inner = new QVBoxLayout(block);
        inner->setContentsMargins(10, 8, 10, 8);
        inner->setSpacing(3);
        inner->addWidget(Look::textLabel(
            heading, Theme::font(Theme::TextStyle::caption, QFont::DemiBold), Theme::secondary(), block));
        auto* text = Look::textLabel(*in.details, Theme::font(Theme::TextStyle::body), Theme::text(), block);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        inner->addWidget(text);
        // A wrapped label asks for little width: the block takes room for a
        // comfortable line and stays left.
        text->setMinimumWidth(std::min(420, int(text->fontMetrics().horizontalAdvance(*in.details)) + 4));
        auto* holder = new QHBoxLayout;
        holder->setContentsMargins(0, 0, 0, 0);
        holder->addWidget(block);
        holder->addStretch(1);
        details->addLayout(holder);
    }
    row->addLayout(details, 1);

    if (!logo.isNull()) {
        auto* picture = new QLabel(this);
        picture->setTextFormat(Qt::PlainText);
        picture->setObjectName(QStringLiteral("logo"));
        // Fits the logo into 140 by 64 without distortion: 700 by 200 becomes 140 by 40. A smaller
        // picture is enlarged the same way.
        picture->setPixmap(QPixmap::fromImage(logo.scaled(140, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        picture->setToolTip(Look::plainToolTip(logoHelp(in)));
        row->addWidget(picture, 0, Qt::AlignTop);
    }
    // An empty callback means no button at all.
    if (onTrash) {
        auto* trash = new TrashButton(trashHelp(in.incoming), std::move(onTrash), this);
        trash->setObjectName(QStringLiteral("trash"));
        row->addWidget(trash, 0, Qt::AlignTop);
    }
}
