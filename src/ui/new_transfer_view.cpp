/*
 * Draws the new-transfer page and passes what the person does on to a NewTransferForm, which holds
 * the values. Typing, drops, tile clicks and send buttons call the form; its changed signal, like
 * those of the model and the cloud accounts, leads to refresh(), which copies the form's state
 * back into the widgets. Because data runs both ways, refresh() compares texts or blocks signals
 * where a write would disturb typing or echo back. The file list has a path of its own:
 * syncOrder() reads a dragged row's new place, and fillList() rebuilds the rows.
 */
#include "new_transfer_view.h"

#include "cloud/cloud_account.h"
#include "links/drop_target.h"
#include "model/format.h"
#include "ui/choosers.h"
#include "ui/contact_picker.h"
#include "ui/detail_column.h"
#include "ui/detail_pane.h"
#include "ui/email_field.h"
#include "ui/look.h"
#include "ui/recent_field.h"
#include "ui/share_buttons.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// Keeps the local files of a drag and leaves out other URLs, so a mixed drag of one file and one
// web link gives one entry. Null data or data without URLs gives an empty list, which the drag
// handlers take as a refusal.
QList<QUrl> localFiles(const QMimeData* data)
{
    QList<QUrl> out;
    if (!data || !data->hasUrls())
        return out;
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile())
            out << url;
    }
    return out;
}

QProgressBar* smallSpinner(QWidget* parent)
{
    auto* bar = new QProgressBar(parent);
    // An empty range, minimum equal to maximum, makes Qt show a moving busy bar instead of a
    // percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(40, 6);
    return bar;
}

QLabel* caption(const QString& text, const QColor& color, QWidget* parent)
{
    return Look::textLabel(text, Theme::font(Theme::TextStyle::caption), color, parent);
}

} // namespace

DropZone::DropZone(QWidget* parent)
    : QFrame(parent)
{
    setAcceptDrops(true);
    setObjectName(QStringLiteral("dropZone"));
    glyph_ = new QLabel(this);
    glyph_->setTextFormat(Qt::PlainText);
    title_ = new QLabel(this);
    title_->setTextFormat(Qt::PlainText);
    add_ = new QPushButton(QStringLiteral("Add Files…"), this);
    add_->setAccessibleName(add_->text());
    connect(add_, &QPushButton::clicked, this, &DropZone::addClicked);
    // The file panel takes files only; folders come through their own panel.
    addFolder_ = new QPushButton(QStringLiteral("Add Folder…"), this);
    addFolder_->setAccessibleName(addFolder_->text());
    connect(addFolder_, &QPushButton::clicked, this, &DropZone::addFolderClicked);
    // Builds the first layout. There is none yet, so setCompact() does not return early whatever
    // compact_ holds.
    setCompact(false);
}

void DropZone::setCompact(bool compact)
{
    if (layout() && compact == compact_)
        return;
    compact_ = compact;
    relayout();
}

// Rebuilds the layout around the same four child widgets for the current compact_ and targeted_.
// The tint is baked into the glyph's pixmap, which is why a change of targeting comes through here
// as well and not just through a repaint.
void DropZone::relayout()
{
    const bool compact = compact_;
    // A widget holds one layout at a time, so the old one must go before a new one is installed.
    // Deleting it leaves the labels and buttons alive, since they are children of the zone and not
    // of the layout.
    delete layout();
    const QColor tint = targeted_ ? Theme::accent() : Theme::secondary();
    if (compact) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(14, 8, 14, 8);
        row->setSpacing(10);
        glyph_->setPixmap(Theme::symbolPixmap(QStringLiteral("arrow.down.doc"), 16, tint));
        title_->setText(QStringLiteral("Drop more files here"));
        title_->setFont(Theme::font(Theme::TextStyle::body));
        QPalette p = title_->palette();
        p.setColor(QPalette::WindowText, Theme::secondary());
        title_->setPalette(p);
        row->addWidget(glyph_);
        row->addWidget(title_);
        row->addStretch(1);
        row->addWidget(add_);
        row->addWidget(addFolder_);
        setMinimumHeight(44);
    } else {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(14, 14, 14, 14);
        column->setSpacing(8);
        glyph_->setPixmap(Theme::symbolPixmap(QStringLiteral("arrow.down.doc"), 28, tint));
        title_->setText(QStringLiteral("Drop files or folders here"));
        title_->setFont(Theme::font(Theme::TextStyle::headline, QFont::DemiBold));
        QPalette p = title_->palette();
        p.setColor(QPalette::WindowText, Theme::text());
        title_->setPalette(p);
        column->addStretch(1);
        column->addWidget(glyph_, 0, Qt::AlignHCenter);
        column->addWidget(title_, 0, Qt::AlignHCenter);
        auto* buttons = new QHBoxLayout;
        buttons->addStretch(1);
        buttons->addWidget(add_);
        buttons->addWidget(addFolder_);
        buttons->addStretch(1);
        column->addLayout(buttons);
        column->addStretch(1);
        setMinimumHeight(120);
    }
}

void DropZone::setTargeted(bool on)
{
    if (targeted_ == on)
        return;
    targeted_ = on;
    relayout();
    update();
}

void DropZone::dragEnterEvent(QDragEnterEvent* event)
{
    // A drag that is not accepted here brings no later move or drop events to the zone, so drags
    // without local files pass without a highlight.
    if (localFiles(event->mimeData()).isEmpty())
        return;
    event->acceptProposedAction();
    setTargeted(true);
}

void DropZone::dragLeaveEvent(QDragLeaveEvent*)
{
    setTargeted(false);
}

void DropZone::dropEvent(QDropEvent* event)
{
    // A drop comes in place of a leave event, so the highlight has to be cleared here too, and
    // before the early return below.
    setTargeted(false);
    const QList<QUrl> urls = localFiles(event->mimeData());
    if (urls.isEmpty())
        return;
    event->acceptProposedAction();
    emit dropped(urls);
}

void DropZone::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = targeted_ ? Theme::accent() : Theme::secondary();
    fill.setAlphaF(targeted_ ? 0.08f : 0.05f);
    QColor edge = targeted_ ? Theme::accent() : Theme::secondary();
    if (!targeted_)
        edge.setAlphaF(edge.alphaF() * 0.5f);
    QPen pen(edge, 1.5);
    // Dash lengths count in pen widths: at 1.5 wide, 4.0 draws 6 pixels and 8/3 leaves a gap of 4.
    pen.setDashPattern({ 4.0, 8.0 / 3.0 });
    p.setPen(pen);
    p.setBrush(fill);
    // The outline reaches 0.75 pixels to either side of its path, so an inset of 1 keeps it inside
    // the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 12, 12);
}

MethodTile::MethodTile(QWidget* parent)
    : QAbstractButton(parent)
{
    setFixedSize(112, 62);
    setCursor(Qt::PointingHandCursor);
}

void MethodTile::setTile(const NewTransferForm::Tile& tile)
{
    // Skips the work when nothing changed. The empty text marks a tile that was never filled, so
    // the first call goes through even if the given tile equals the default one.
    if (tile_ == tile && !text().isEmpty())
        return;
    tile_ = tile;
    setText(tile.title);
    setAccessibleName(tile.title);
    setToolTip(Look::plainToolTip(tile.help));
    setAccessibleDescription(tile.help);
    setEnabled(tile.available);
    // Must come before setChecked(), which does nothing on a button that is not checkable.
    setCheckable(true);
    setChecked(tile.selected);
    update();
}

// Paints the whole button from tile_, with no help from the style. Selection wins over
// availability: a selected tile has white content on the accent colour even when it is not
// available, and only an unselected, unavailable one is faded.
void MethodTile::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = tile_.selected ? Theme::accent() : Theme::card();
    QColor edge = tile_.selected ? QColor(255, 255, 255, int(255 * 0.35)) : Theme::cardEdge();
    QColor content = tile_.selected ? QColor(Qt::white) : tile_.available ? Theme::text() : Theme::muted();
    // Scales the alpha the theme colour already has, so an opaque colour ends at 0.45 and a
    // half-clear one at 0.225.
    if (!tile_.selected && !tile_.available)
        content.setAlphaF(content.alphaF() * 0.45f);
    p.setPen(QPen(edge, 1));
    p.setBrush(fill);
    p.drawRoundedRect(r, 10, 10);
    // With the style's own painting replaced, this ring is what shows the keyboard focus.
    if (hasFocus()) {
        p.setPen(QPen(Theme::accent().lighter(140), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(r.adjusted(1, 1, -1, -1), 9, 9);
    }
    const QPixmap glyph = Theme::symbolPixmap(tile_.icon, 20, content);
    QFont font = Theme::font(Theme::TextStyle::callout, QFont::DemiBold);
    const QFontMetrics metrics(font);
    // Centres glyph, gap and title as one block. With a text height of 17 the total is 42, so in a
    // tile 62 high the glyph starts at 10 and the title at 35, which is top + 25.
    const int total = 20 + 5 + metrics.height();
    const int top = (height() - total) / 2;
    p.drawPixmap(QPointF((width() - 20) / 2.0, top), glyph);
    p.setFont(font);
    p.setPen(content);
    // Leaves 4 pixels on each side, 104 of the tile's 112, and a longer title ends in an ellipsis.
    p.drawText(QRect(4, top + 25, width() - 8, metrics.height()), Qt::AlignHCenter | Qt::AlignVCenter,
        metrics.elidedText(tile_.title, Qt::ElideRight, width() - 8));
}

// Builds each widget once, connects it, and ends with refresh(), which fills in the values and
// decides what is visible. Texts that depend on the form start out empty here. The form is fetched
// for the model and not created by the view.
NewTransferView::NewTransferView(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , form_(NewTransferForm::of(model))
{
    setObjectName(QStringLiteral("newTransferView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    column_ = new DetailColumn(18, this);
    outer->addWidget(column_);
    QWidget* c = column_->content();
    QVBoxLayout* col = column_->column();

    // Header.
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    auto* logo = new QLabel(c);
    logo->setTextFormat(Qt::PlainText);
    // The logo is fitted into 90 by 40 with its proportions kept: one of 180 by 40 becomes 90 by
    // 20. Without a logo a symbol takes its place.
    if (!model_.logo().isNull())
        logo->setPixmap(
            QPixmap::fromImage(model_.logo().scaled(90, 40, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    else
        logo->setPixmap(Theme::symbolPixmap(QStringLiteral("paperplane.circle.fill"), 30, Theme::accent()));
    header->addWidget(logo);
    auto* title = Look::textLabel(
        QStringLiteral("New Transfer"), Theme::font(Theme::TextStyle::title2, QFont::DemiBold), Theme::text(), c);
    title->setWordWrap(false);
    header->addWidget(title);
    header->addStretch(1);
    // The tiles start blank and get their content in refresh(). The click handler asks the tile
    // for its provider at the time of the click, so it follows whatever setTile() last put there.
    for (int i = 0; i < 3; ++i) {
        auto* tile = new MethodTile(c);
        connect(tile, &QAbstractButton::clicked, this, [this, tile] { form_.chooseMethod(tile->tile().provider); });
        header->addWidget(tile);
        tiles_ << tile;
    }
    col->addLayout(header);

    // Drop banner.
    auto* bannerCard = new ThemedCard(10, Theme::accentSoft(), c);
    bannerCard->setObjectName(QStringLiteral("dropBanner"));
    banner_ = bannerCard;
    auto* bannerRow = new QHBoxLayout(bannerCard);
    bannerRow->setContentsMargins(12, 12, 12, 12);
    bannerRow->setSpacing(10);
    auto* bannerGlyph = new QLabel(bannerCard);
    bannerGlyph->setPixmap(Theme::symbolPixmap(QStringLiteral("tray.and.arrow.down.fill"), 22, Theme::accent()));
    bannerRow->addWidget(bannerGlyph);
    auto* bannerText = new QVBoxLayout;
    bannerText->setSpacing(2);
    bannerHeadline_ = Look::textLabel(
        QString(), Theme::font(Theme::TextStyle::headline, QFont::DemiBold), Theme::text(), bannerCard);
    bannerDetail_ = Look::textLabel(QString(), Theme::font(Theme::TextStyle::body), Theme::secondary(), bannerCard);
    hosted_ = new QCheckBox(bannerCard);
    hosted_->setToolTip(Look::plainToolTip(NewTransferForm::hostedHelp()));
    bannerText->addWidget(bannerHeadline_);
    bannerText->addWidget(bannerDetail_);
    bannerText->addWidget(hosted_);
    bannerRow->addLayout(bannerText, 1);
    dropAway_ = Look::linkButton(QStringLiteral("Don’t Send to This Link"), bannerCard);
    bannerRow->addWidget(dropAway_);
    col->addWidget(bannerCard);
    // toggled also fires when code changes the box, so refresh() blocks the box's signals while it
    // sets the state.
    connect(hosted_, &QCheckBox::toggled, this, [this](bool on) { form_.setHostedOn(on); });
    connect(dropAway_, &QPushButton::clicked, this, [this] { form_.dropTargetAway(); });

    // Form grid.
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(10);
    const auto label = [&](const QString& text) {
        auto* l = Look::plainLabel(text, c);
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        return l;
    };
    name_ = new RecentField(QStringLiteral("Your full name"), Recents::Field::name, c);
    company_ = new RecentField(QStringLiteral("Company"), Recents::Field::company, c);
    auto* from = new QHBoxLayout;
    from->addWidget(name_, 1);
    from->addWidget(company_, 1);
    grid->addWidget(label(QStringLiteral("From")), 0, 0);
    grid->addLayout(from, 0, 1);

    recipients_
        = new EmailField(model_.contacts(), QStringLiteral("Their email (optional; separate several with commas)"), c);
    badEmail_ = caption(QString(), Theme::red(), c);
    // Field and error line share one widget so that refresh() can hide the row in one step,
    // together with its label, when a drop target is set.
    toRow_ = new QWidget(c);
    auto* to = new QVBoxLayout(toRow_);
    to->setContentsMargins(0, 0, 0, 0);
    to->setSpacing(4);
    recipients_->setParent(toRow_);
    badEmail_->setParent(toRow_);
    to->addWidget(recipients_);
    to->addWidget(badEmail_);
    toLabel_ = label(QStringLiteral("To"));
    grid->addWidget(toLabel_, 1, 0, Qt::AlignTop | Qt::AlignRight);
    grid->addWidget(toRow_, 1, 1);

    project_ = new RecentField(QStringLiteral("Kestrove Package Delivery"), Recents::Field::project, c);
    grid->addWidget(label(QStringLiteral("Project")), 2, 0);
    grid->addWidget(project_, 2, 1);

    details_ = new QPlainTextEdit(c);
    details_->setPlaceholderText(QStringLiteral("Message to the receiver (optional)"));
    details_->setAccessibleName(details_->placeholderText());
    // Tab moves on to the next field instead of putting a tab character into the message.
    details_->setTabChangesFocus(true);
    const int lineHeight = details_->fontMetrics().lineSpacing();
    // Room for two to six lines plus 14 pixels for the frame and margins: with a line spacing of
    // 16 that is 46 to 110 pixels. Longer messages scroll.
    details_->setMinimumHeight(2 * lineHeight + 14);
    details_->setMaximumHeight(6 * lineHeight + 14);
    counter_ = caption(QString(), Theme::secondary(), c);
    auto* message = new QVBoxLayout;
    message->setSpacing(2);
    message->addWidget(details_);
    message->addWidget(counter_, 0, Qt::AlignRight);
    grid->addWidget(label(QStringLiteral("Message")), 3, 0, Qt::AlignTop | Qt::AlignRight);
    grid->addLayout(message, 3, 1);
    grid->setColumnStretch(1, 1);
    col->addLayout(grid);

    // File area.
    zone_ = new DropZone(c);
    col->addWidget(zone_);
    // Holds headline, list and warning, so the whole block disappears with one call while there
    // are no files.
    listBox_ = new QWidget(c);
    auto* listColumn = new QVBoxLayout(listBox_);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(6);
    auto* listHeader = new QHBoxLayout;
    headline_
        = Look::textLabel(QString(), Theme::font(Theme::TextStyle::headline, QFont::DemiBold), Theme::text(), listBox_);
    headline_->setObjectName(QStringLiteral("filesHeadline"));
    headline_->setWordWrap(false);
    spinner_ = smallSpinner(listBox_);
    auto* clear = new QPushButton(QStringLiteral("Clear"), listBox_);
    clear->setFlat(true);
    clear->setAccessibleName(clear->text());
    listHeader->addWidget(headline_);
    listHeader->addWidget(spinner_);
    listHeader->addStretch(1);
    listHeader->addWidget(clear);
    listColumn->addLayout(listHeader);
    list_ = new QTreeWidget(listBox_);
    list_->setColumnCount(4);
    list_->setHeaderHidden(true);
    list_->setRootIsDecorated(false);
    list_->setAlternatingRowColors(true);
    list_->setUniformRowHeights(true);
    list_->setTextElideMode(Qt::ElideMiddle);
    // Rows can be dragged within the list but not out of it or in from elsewhere. One selected row
    // at a time means a drag moves a single file, and syncOrder() carries the result to the form.
    list_->setDragDropMode(QAbstractItemView::InternalMove);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    // The columns are position, path, size and Remove button. Without this the last one would take
    // up the spare width that is meant for the path.
    list_->header()->setStretchLastSection(false);
    list_->header()->setSectionResizeMode(0, QHeaderView::Fixed);
    list_->header()->resizeSection(0, 40);
    list_->header()->setSectionResizeMode(1, QHeaderView::Stretch);
    list_->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    list_->header()->setSectionResizeMode(3, QHeaderView::Fixed);
    list_->header()->resizeSection(3, 28);
    listColumn->addWidget(list_);
    warning_ = Look::textLabel(form_.sizeWarning(), Theme::font(Theme::TextStyle::body), Theme::red(), listBox_);
    listColumn->addWidget(warning_);
    col->addWidget(listBox_);

    // Footer.
    auto* footer = new QVBoxLayout;
    footer->setSpacing(10);
    methodNote_ = caption(QString(), Theme::secondary(), c);
    methodNote_->setObjectName(QStringLiteral("methodNote"));
    footer->addWidget(methodNote_);
    problem_ = Look::textLabel(QString(), Theme::font(Theme::TextStyle::callout), Theme::red(), c);
    problem_->setObjectName(QStringLiteral("problem"));
    footer->addWidget(problem_);
    auto* card = new ThemedCard(14, std::nullopt, c);
    shareCard_ = card;
    auto* cardRow = new QHBoxLayout(card);
    cardRow->setContentsMargins(16, 16, 16, 16);
    cardRow->setSpacing(20);
    auto* sendText = new QVBoxLayout;
    sendText->setSpacing(3);
    sendText->addWidget(Look::textLabel(
        QStringLiteral("Send it"), Theme::font(Theme::TextStyle::headline, QFont::DemiBold), Theme::text(), card));
    hint_ = caption(QString(), Theme::secondary(), card);
    hint_->setObjectName(QStringLiteral("hint"));
    sendText->addWidget(hint_);
    cardRow->addLayout(sendText, 1);
    working_ = smallSpinner(card);
    cardRow->addWidget(working_);
    using Way = NewTransferForm::Way;
    // The closures below are handed to other widgets and may be called late, so they hold a
    // guarded pointer: once the form is destroyed it reads as null and the click does nothing.
    QPointer<NewTransferForm> form(&form_);
    // Makes one click handler for each way of sending. Both values are captured by copy, as the
    // handlers outlive this constructor.
    const auto start = [form](Way way) {
        return [form, way] {
            if (form)
                form->send(way);
        };
    };
    share_ = new ShareButtons(
        { start(Way::copy), start(Way::email), start(Way::message), start(Way::push) }, 52, {}, card);
    // The widget takes ownership of the effect. refresh() finds it again through graphicsEffect()
    // and sets its opacity to show whether sending is possible.
    share_->setGraphicsEffect(new QGraphicsOpacityEffect(share_));
    cardRow->addWidget(share_);
    footer->addWidget(card);
    // The counterpart of the share card: refresh() shows this footer when there is a drop target
    // and the card when there is none.
    dropFooter_ = new QWidget(c);
    auto* dropRow = new QHBoxLayout(dropFooter_);
    dropRow->setContentsMargins(0, 0, 0, 0);
    dropRow->addStretch(1);
    dropWorking_ = smallSpinner(dropFooter_);
    dropRow->addWidget(dropWorking_);
    sendTo_ = new QPushButton(dropFooter_);
    sendTo_->setObjectName(QStringLiteral("sendTo"));
    // Qt lets a default button answer Enter within a dialog; keyPressEvent() covers the key for
    // this view.
    sendTo_->setDefault(true);
    sendTo_->setMinimumHeight(36);
    sendTo_->setFont(Theme::font(Theme::TextStyle::headline, QFont::DemiBold));
    connect(sendTo_, &QPushButton::clicked, this, start(Way::drop));
    dropRow->addWidget(sendTo_);
    footer->addWidget(dropFooter_);
    col->addLayout(footer);
    col->addStretch(1);

    // Edits go to the form.
    connect(name_, &RecentField::edited, this, [this](const QString& t) { form_.setName(t); });
    connect(company_, &RecentField::edited, this, [this](const QString& t) { form_.setCompany(t); });
    connect(recipients_, &EmailField::textChanged, this, [this](const QString& t) { form_.setRecipients(t); });
    connect(project_, &RecentField::edited, this, [this](const QString& t) { form_.setProject(t); });
    connect(details_, &QPlainTextEdit::textChanged, this, [this] {
        form_.setDetails(details_->toPlainText());
        // The form may keep less than was typed. Writing its text back fires textChanged again,
        // and that nested run stops here as soon as both texts agree.
        if (details_->toPlainText() != form_.details) {
            // Cut to the limit: the cursor stays at the end.
            details_->setPlainText(form_.details);
            details_->moveCursor(QTextCursor::End);
        }
    });
    connect(zone_, &DropZone::dropped, this, [this](const QList<QUrl>& urls) { form_.add(urls); });
    connect(zone_, &DropZone::addClicked, this, &NewTransferView::choose);
    connect(zone_, &DropZone::addFolderClicked, this, &NewTransferView::chooseFolder);
    connect(clear, &QPushButton::clicked, this, [this] { form_.clear(); });
    // Inserted rows are the sign of a finished drag, but fillList() inserts rows as well, hence
    // the flag. The zero timer waits until control is back in the event loop, so that syncOrder()
    // does not rebuild the list while Qt is still handling the drop.
    connect(list_->model(), &QAbstractItemModel::rowsInserted, this, [this] {
        if (!filling_)
            QTimer::singleShot(0, this, &NewTransferView::syncOrder);
    });
    connect(&form_, &NewTransferForm::changed, this, &NewTransferView::refresh);
    // The drop target belongs to the model, and the tiles follow the accounts.
    connect(&model_, &AppModel::changed, this, &NewTransferView::refresh);
    // cloud() may be null, and then there are no accounts to follow.
    if (CloudAccounts* accounts = model_.cloud())
        for (CloudAccount* a : { &accounts->google(), &accounts->dropbox(), &accounts->test() })
            connect(a, &CloudAccount::changed, this, &NewTransferView::refresh);
    refresh();
}

// Runs each time the view is shown, not just after construction, so the form is asked for its
// defaults again on every return to the page.
void NewTransferView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    form_.fillDefaults();
}

void NewTransferView::choose()
{
    // Several files can be picked at once. exec() waits for the answer, and a cancelled dialog
    // leaves the form as it was.
    QFileDialog dialog(this);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Add"));
    // Files; folders come through "Add Folder…", as a file chooser without
    // the desktop's portal picks no folders.
    dialog.setOption(QFileDialog::DontUseNativeDialog, false);
    if (dialog.exec() != QDialog::Accepted)
        return;
    form_.add(dialog.selectedUrls());
}

void NewTransferView::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // The key arrives here only if the focused child did not use it, so Enter in the message still
    // starts a new line. The footer is visible only with a drop target, and the button is enabled
    // only when the form is ready and idle.
    if (enter && event->modifiers() == Qt::NoModifier && dropFooter_->isVisible() && sendTo_->isEnabled()) {
        sendTo_->click();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void NewTransferView::chooseFolder()
{
    // No folder comes back when the choice is called off, and nothing is added.
    if (const auto folder = Choosers::folder(this, QStringLiteral("Add")))
        form_.addPaths({ *folder });
}

// Brings every part of the page in line with the form, whichever signal called it. It can run at
// each keystroke, so it has to leave the cursor and an unchanged file list alone.
void NewTransferView::refresh()
{
    const bool target = form_.dropTarget().has_value();
    // Has to be asked before setVisible() below: the banner still being hidden is how the change
    // from no target to a target is noticed, so further refreshes with the same banner do not
    // report it again.
    if (target && banner_->isHidden())
        form_.bannerShown();
    const std::vector<NewTransferForm::Tile> tiles = form_.tiles();
    // Stops at the shorter of the two lists, so neither is read past its end.
    for (int i = 0; i < tiles_.size() && i < int(tiles.size()); ++i)
        tiles_[i]->setTile(tiles[size_t(i)]);
    banner_->setVisible(target);
    bannerHeadline_->setText(form_.bannerHeadline());
    bannerDetail_->setText(form_.bannerDetail());
    const QString hostedLabel = form_.hostedLabel();
    hosted_->setText(Look::buttonText(hostedLabel));
    hosted_->setAccessibleName(hostedLabel);
    hosted_->setVisible(!hostedLabel.isEmpty());
    {
        // setChecked() would otherwise emit toggled and send the form's own value back to it as if
        // the person had clicked. The blocker ends with this scope, so real clicks are heard
        // again.
        const QSignalBlocker quiet(hosted_);
        hosted_->setChecked(form_.hostedOn());
    }
    toLabel_->setVisible(!target);
    toRow_->setVisible(!target);
    methodNote_->setText(form_.methodNote());

    name_->setText(form_.name);
    company_->setText(form_.company);
    // Set only when it differs, so the cursor stays where the person types.
    if (recipients_->text() != form_.recipients)
        recipients_->setText(form_.recipients);
    project_->setText(form_.project);
    // setPlainText() puts the cursor at the start and drops the undo history, so it is called only
    // when the texts differ.
    if (details_->toPlainText() != form_.details)
        details_->setPlainText(form_.details);
    for (RecentField* f : { name_, company_, project_ })
        f->refreshMenu();
    const QString bad = form_.badEmailText();
    badEmail_->setText(bad);
    badEmail_->setVisible(!bad.isEmpty());
    counter_->setText(form_.detailsCounter());
    counter_->setVisible(!counter_->text().isEmpty());

    const bool any = !form_.files().empty();
    zone_->setCompact(any);
    listBox_->setVisible(any);
    headline_->setText(form_.filesHeadline());
    spinner_->setVisible(form_.counting());
    warning_->setText(form_.sizeWarning());
    warning_->setVisible(!warning_->text().isEmpty());
    fillList();

    problem_->setText(form_.problem().value_or(QString()));
    problem_->setVisible(form_.problem().has_value());
    hint_->setText(form_.hint());
    working_->setVisible(form_.working());
    // Both ways of sending hang on this. While a send is under way it is false, so a second one
    // cannot be started from the buttons.
    const bool enabled = form_.ready() && !form_.working();
    shareCard_->setVisible(!target);
    dropFooter_->setVisible(target);
    dropWorking_->setVisible(target && form_.working());
    sendTo_->setText(Look::buttonText(form_.sendToTitle()));
    sendTo_->setAccessibleName(form_.sendToTitle());
    sendTo_->setEnabled(enabled);
    share_->setEnabled(enabled);
    if (auto* fade = qobject_cast<QGraphicsOpacityEffect*>(share_->graphicsEffect()))
        fade->setOpacity(enabled ? 1.0 : 0.45);
}

// Rebuilds the rows from the form's files, unless the same ids already stand in the same order.
// That check keeps the selection and scroll position through refreshes that have nothing to do
// with files. Emptying shownOrder_ beforehand forces a rebuild of a list that has files.
void NewTransferView::fillList()
{
    std::vector<QString> order;
    for (const PickedFile& f : form_.files())
        order.push_back(f.id());
    if (order == shownOrder_ && list_->topLevelItemCount() == int(order.size()))
        return;
    shownOrder_ = order;
    // The view hears the rebuild (a model whose signals were blocked leaves
    // it holding rows that are gone); only the reordering does not.
    const QScopedValueRollback filling(filling_, true);
    list_->clear();
    QFileIconProvider icons;
    int position = 0;
    for (const PickedFile& f : form_.files()) {
        // Passing the list as parent adds the row at once, and rowsInserted fires for it; filling_
        // keeps that from being taken for a drag.
        auto* item = new QTreeWidgetItem(list_);
        // Rows may be dragged but not dropped onto, so a moved row lands between others and does
        // not become a child of one. syncOrder() reads top-level rows alone and relies on this.
        item->setFlags((item->flags() | Qt::ItemIsDragEnabled) & ~Qt::ItemIsDropEnabled);
        // The id is what syncOrder() reads back, so column and role must be the same in both
        // places.
        item->setData(1, Qt::UserRole, f.id());
        item->setText(0, QString::number(++position) + QStringLiteral("."));
        item->setTextAlignment(0, Qt::AlignRight | Qt::AlignVCenter);
        item->setForeground(0, Theme::secondary());
        item->setIcon(1, icons.icon(QFileInfo(f.id())));
        item->setText(1, f.relativePath);
        item->setText(2, Format::byteCount(f.size));
        item->setForeground(2, Theme::secondary());
        auto* remove = new QToolButton(list_);
        remove->setAutoRaise(true);
        remove->setIcon(Look::symbol(QStringLiteral("xmark.circle.fill")));
        remove->setToolTip(QStringLiteral("Remove"));
        remove->setAccessibleName(QStringLiteral("Remove ") + f.relativePath);
        // The button keeps its own copy of the id, since f refers to an entry of the form's list
        // that may be gone by the time of the click.
        const QString id = f.id();
        connect(remove, &QToolButton::clicked, this, [this, id] { form_.remove(id); });
        list_->setItemWidget(item, 3, remove);
    }
    // Grows by 26 pixels a row up to a cap: three files give 86, seven give 190, and eight would
    // need 216 but get 208. From there on the list scrolls.
    list_->setFixedHeight(std::min(26 * int(order.size()) + 8, 208));
}

// Turns the order on screen into moves on the form. Both orders are copied first, so the loop is
// not disturbed if a move makes the form signal a change and refresh() rebuilds the list
// meanwhile.
void NewTransferView::syncOrder()
{
    // A row dragged to a new place: the form takes the list's order.
    std::vector<QString> shown;
    for (int i = 0; i < list_->topLevelItemCount(); ++i)
        shown.push_back(list_->topLevelItem(i)->data(1, Qt::UserRole).toString());
    std::vector<QString> current;
    for (const PickedFile& f : form_.files())
        current.push_back(f.id());
    // Different sizes mean the files changed in the meantime, so the form's list wins. An equal
    // order is redrawn as well, because a row that was taken out and put back has lost its Remove
    // button.
    if (shown.size() != current.size() || shown == current) {
        shownOrder_.clear();
        fillList();
        return;
    }
    // Settles one place after another from the top. From A B C D to A D B C it takes a single
    // move, 3 to 1. Dragging A to the end, for B C D A, takes three: 1 to 0, 2 to 1 and 3 to 2.
    for (int to = 0; to < int(shown.size()); ++to) {
        // Places before this one are settled, so the search starts here and from is never less
        // than to.
        const auto it = std::find(current.begin() + to, current.end(), shown[size_t(to)]);
        if (it == current.end())
            break;
        const int from = int(it - current.begin());
        if (from != to) {
            form_.move(from, to);
            // Repeats the move on the local copy, so that the next index is counted in the order
            // the form has by then.
            std::rotate(current.begin() + to, it, it + 1);
        }
    }
    // Without this, fillList() could find the order it expects and leave the old position numbers
    // standing.
    shownOrder_.clear();
    fillList();
}
