/*
 * Keeps a list of links and the editor of the selected one in step with the model. A click on a
 * row just writes the selection into the model; refresh, run by the change signals, does the rest.
 * It rebuilds the list when a key made from the links differs, marks the selected row, and swaps
 * the editor when the wanted identity differs. Replaced widgets are hidden at once and deleted
 * later, as a signal from one of them may still be running. An editor that replaces a working one
 * is scrolled to its share step.
 */
#include "receiving_links_sheet.h"

#include "links/receiving_links.h"
#include "service/links.h"
#include "ui/link_editor.h"
#include "ui/link_editor_state.h"
#include "ui/look.h"
#include "ui/main_window.h"
#include "ui/theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace LinksSheetRules {

// Maps the selection to an editor without touching widgets. The identity decides whether refresh
// keeps the editor on screen, so it has to change exactly when the fields should start afresh.
Editor editorFor(const AppModel::LinksSelection& selection, const std::vector<ReceiveBox>& boxes)
{
    using Kind = AppModel::LinksSelection::Kind;
    Editor e;
    switch (selection.kind) {
    case Kind::permanent:
        e.kind = ReceiveBox::Kind::permanent;
        for (const ReceiveBox& b : boxes)
            if (b.kind == ReceiveBox::Kind::permanent) {
                // The first permanent link wins, as in rebuildList, so the row and the editor show
                // the same one.
                e.box = b;
                break;
            }
        // Before the link exists this gives "permanent-new"; once it is in the list the id takes
        // the place of "new". That change of identity is what makes refresh replace the empty
        // editor by one holding the link.
        e.identity = QStringLiteral("permanent-")
            + (e.box ? e.box->id.toString(QUuid::WithoutBraces).toUpper() : QStringLiteral("new"));
        return e;
    case Kind::box:
        // The match is by id alone and the kind comes from the link found, not from the selection.
        for (const ReceiveBox& b : boxes)
            if (b.id == selection.id) {
                e.kind = b.kind;
                e.box = b;
                e.identity = b.id.toString(QUuid::WithoutBraces).toUpper();
                return e;
            }
        // An id that is no longer in the list falls through to the empty project editor, the same
        // result as newProject.
        break;
    case Kind::newProject:
        break;
    }
    e.kind = ReceiveBox::Kind::project;
    e.identity = QStringLiteral("new");
    return e;
}

QString permanentSubtitle(const std::optional<ReceiveBox>& permanent)
{
    return permanent ? Links::pretty(permanent->linkID) : QStringLiteral("Not set up yet");
}

} // namespace LinksSheetRules

namespace {

// A list row: a symbol in the accent colour, a title and a monospaced
// subtitle, on a rounded highlight while it is the selection.
class LinkRow : public QPushButton {
public:
    // The button's own text stays empty, since child labels show the title and subtitle. The
    // accessible name therefore has to be set by hand.
    LinkRow(const QString& icon, const QString& title, const QString& subtitle, QWidget* parent)
        : QPushButton(parent)
    {
        setCheckable(true);
        setAutoDefault(false);
        // A mouse click does not take the focus, so the outline drawn in paintEvent is for those
        // who move with the keyboard.
        setFocusPolicy(Qt::TabFocus);
        setAccessibleName(title);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(10, 6, 10, 6);
        row->setSpacing(9);
        auto* glyph = Look::plainLabel(QString(), this);
        glyph->setFixedWidth(18);
        glyph->setAlignment(Qt::AlignCenter);
        glyph->setPixmap(Theme::symbolPixmap(icon, 16, Theme::accent()));
        row->addWidget(glyph);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto* t = Look::plainLabel(title, this);
        t->setObjectName(QStringLiteral("title"));
        texts->addWidget(t);
        // A null string means no second line at all, as for "New Project Link"; an empty but
        // non-null one would still add a label.
        if (!subtitle.isNull()) {
            auto* s = Look::plainLabel(subtitle, this);
            s->setObjectName(QStringLiteral("subtitle"));
            s->setFont(Theme::monospaced(Theme::TextStyle::caption));
            QPalette p = s->palette();
            p.setColor(QPalette::WindowText, Theme::secondary());
            s->setPalette(p);
            texts->addWidget(s);
        }
        row->addLayout(texts, 1);
        // Without this the labels covering the row would be the target of the mouse instead of the
        // button.
        for (QLabel* l : findChildren<QLabel*>())
            l->setAttribute(Qt::WA_TransparentForMouseEvents);
    }

    // A push button measures its own text and icon, which are unset here, so the size has to come
    // from the layout of the labels.
    QSize sizeHint() const override { return layout()->sizeHint(); }
    QSize minimumSizeHint() const override { return layout()->minimumSize(); }

protected:
    // The base class is not called, so no button frame is drawn. The labels are child widgets and
    // paint themselves on top of the highlight.
    void paintEvent(QPaintEvent*) override
    {
        if (!isChecked() && !hasFocus())
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 7, 7);
        if (isChecked()) {
            QColor fill = Theme::accent();
            fill.setAlphaF(0.2f);
            p.fillPath(shape, fill);
        }
        if (hasFocus()) {
            p.setPen(QPen(Theme::accent(), 1));
            p.drawPath(shape);
        }
    }
};

} // namespace

ReceivingLinksSheet::ReceivingLinksSheet(AppModel& model, QWidget* parent)
    : QDialog(parent)
    , model_(model)
{
    setWindowTitle(QStringLiteral("Receiving Links"));
    setFixedSize(760, 470);
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    listColumn_ = new QWidget(this);
    listColumn_->setFixedWidth(210);
    // A plain child widget does not paint its palette's window colour unless it is told to fill
    // its background.
    listColumn_->setAutoFillBackground(true);
    QPalette side = listColumn_->palette();
    side.setColor(QPalette::Window, Theme::sidebar());
    listColumn_->setPalette(side);
    auto* listHolder = new QVBoxLayout(listColumn_);
    listHolder->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(listColumn_);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::VLine);
    divider->setFrameShadow(QFrame::Plain);
    QPalette line = divider->palette();
    line.setColor(QPalette::WindowText, Theme::cardEdge());
    divider->setPalette(line);
    outer->addWidget(divider);

    auto* right = new QWidget(this);
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->setSpacing(0);
    editorScroll_ = new QScrollArea(right);
    editorScroll_->setWidgetResizable(true);
    editorScroll_->setFrameShape(QFrame::NoFrame);
    auto* holder = new QWidget(editorScroll_);
    editorColumn_ = new QVBoxLayout(holder);
    editorColumn_->setContentsMargins(0, 0, 0, 0);
    editorScroll_->setWidget(holder);
    // The made link's step has its place only once the new editor is laid
    // out, which changes the scroll range.
    connect(editorScroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, &ReceivingLinksSheet::revealShare);
    rightLayout->addWidget(editorScroll_, 1);
    // The editor is taller than the sheet and scrolls; why its link cannot be
    // made, or why saving failed, stays in sight here beside "Done".
    footer_ = new QHBoxLayout;
    footer_->setContentsMargins(22, 8, 18, 18);
    footer_->setSpacing(12);
    done_ = new QPushButton(QStringLiteral("Done"), right);
    done_->setAutoDefault(false);
    done_->setAccessibleName(done_->text());
    footer_->addWidget(done_, 0, Qt::AlignBottom);
    rightLayout->addLayout(footer_);
    outer->addWidget(right, 1);

    connect(done_, &QPushButton::clicked, this, &QDialog::reject);
    connect(&model_, &AppModel::changed, this, &ReceivingLinksSheet::refresh);
    // The model may have no links object. The list is then drawn without any links, and only the
    // model's own signal leads to a refresh.
    if (ReceivingLinks* links = model_.links())
        connect(links, &ReceivingLinks::changed, this, &ReceivingLinksSheet::refresh);
    refresh();
}

// The selection is stored twice: captured by value for the click, since callers pass temporaries,
// and as two properties from which refresh works out which row to check. listContent_ must already
// be the new one, as it becomes the parent.
QPushButton* ReceivingLinksSheet::row(
    const AppModel::LinksSelection& selection, const QString& icon, const QString& title, const QString& subtitle)
{
    auto* r = new LinkRow(icon, title, subtitle, listContent_);
    connect(r, &QPushButton::clicked, this, [this, selection] { model_.setLinksSelection(selection); });
    r->setProperty("selectionKind", int(selection.kind));
    r->setProperty("selectionId", selection.id);
    return r;
}

void ReceivingLinksSheet::rebuildList()
{
    // The whole list is drawn anew: the old one, rows and all, goes at once
    // from the screen and later from memory (a row may be sending the click
    // that led here).
    if (listContent_) {
        listContent_->hide();
        listContent_->deleteLater();
    }
    // The old buttons are about to be deleted, so their pointers must leave the list that refresh
    // walks through.
    rows_.clear();
    listContent_ = new QWidget(listColumn_);
    auto* listLayout = new QVBoxLayout(listContent_);
    listLayout->setContentsMargins(0, 0, 0, 12);
    listLayout->setSpacing(4);
    listColumn_->layout()->addWidget(listContent_);
    const std::vector<ReceiveBox> boxes = model_.links() ? model_.links()->boxes() : std::vector<ReceiveBox> {};
    std::optional<ReceiveBox> permanent;
    std::vector<ReceiveBox> projects;
    for (const ReceiveBox& b : boxes) {
        // A second permanent link fails this test because one is already held, and it is no
        // project either, so it gets no row.
        if (b.kind == ReceiveBox::Kind::permanent && !permanent)
            permanent = b;
        else if (b.kind == ReceiveBox::Kind::project)
            projects.push_back(b);
    }

    auto* title = Look::plainLabel(QStringLiteral("Receiving Links"), listContent_);
    title->setFont(Theme::font(Theme::TextStyle::headline, QFont::DemiBold));
    title->setContentsMargins(12, 16, 12, 6);
    listLayout->addWidget(title);

    // The layout returned has no owner until the caller passes it to addLayout, which takes it
    // over.
    auto inset = [](QWidget* w) {
        auto* box = new QHBoxLayout;
        box->setContentsMargins(6, 0, 6, 0);
        box->addWidget(w);
        return box;
    };
    QPushButton* permanentRow = row({ AppModel::LinksSelection::Kind::permanent, {} }, QStringLiteral("infinity"),
        QStringLiteral("Permanent Link"), LinksSheetRules::permanentSubtitle(permanent));
    rows_ << permanentRow;
    listLayout->addLayout(inset(permanentRow));

    auto* heading = Look::plainLabel(QStringLiteral("PROJECTS"), listContent_);
    QFont small = Theme::font(Theme::TextStyle::caption2, QFont::DemiBold);
    small.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    heading->setFont(small);
    QPalette p = heading->palette();
    p.setColor(QPalette::WindowText, Theme::secondary());
    heading->setPalette(p);
    heading->setContentsMargins(12, 14, 12, 0);
    listLayout->addWidget(heading);

    auto* scroll = new QScrollArea(listContent_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget(scroll);
    list->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    auto* projectList = new QVBoxLayout(list);
    projectList->setContentsMargins(0, 0, 0, 0);
    projectList->setSpacing(4);
    for (const ReceiveBox& b : projects) {
        QPushButton* r = row({ AppModel::LinksSelection::Kind::box, b.id }, QStringLiteral("folder.fill"), b.name,
            Links::pretty(b.linkID));
        // row made it a child of listContent_; it has to live inside the scrolled widget to move
        // with it.
        r->setParent(list);
        rows_ << r;
        projectList->addLayout(inset(r));
    }
    // The stretch takes the spare height, so a few projects stay together at the top.
    projectList->addStretch(1);
    scroll->setWidget(list);
    listLayout->addWidget(scroll, 1);

    QPushButton* newProject = row({ AppModel::LinksSelection::Kind::newProject, {} },
        QStringLiteral("plus.circle.fill"), QStringLiteral("New Project Link"), QString());
    rows_ << newProject;
    listLayout->addLayout(inset(newProject));
    // At once: a layout shows a widget added to a shown window only later.
    listContent_->show();
}

void ReceivingLinksSheet::refresh()
{
    const std::vector<ReceiveBox> boxes = model_.links() ? model_.links()->boxes() : std::vector<ReceiveBox> {};
    // The list is rebuilt only when what it shows changed.
    QString key;
    for (const ReceiveBox& b : boxes)
        key += b.id.toString() + b.name + b.linkID + ReceiveBox::rawValue(b.kind) + u'\n';
    // With no links the key is empty and equals the initial listKey_. The test for missing rows
    // makes sure that the first call still builds the list.
    if (key != listKey_ || rows_.isEmpty()) {
        listKey_ = key;
        rebuildList();
    }
    const AppModel::LinksSelection& selection = model_.linksSelection();
    for (QPushButton* r : rows_) {
        const AppModel::LinksSelection mine { AppModel::LinksSelection::Kind(r->property("selectionKind").toInt()),
            r->property("selectionId").toUuid() };
        // Set on every pass, because rebuilt rows start unchecked and a click toggles a checkable
        // button by itself.
        r->setChecked(mine == selection);
        r->update();
    }

    const LinksSheetRules::Editor wanted = LinksSheetRules::editorFor(selection, boxes);
    // An unchanged identity keeps the editor and what was typed in it. A renamed link, for
    // example, gives a new key and so a new list, but the same id and so the same editor.
    if (editor_ && wanted.identity == identity_)
        return;
    identity_ = wanted.identity;
    // Replaced while making its link: the new editor shows the made link,
    // whose code is the result the person waits for.
    const bool justMade = editor_ && editor_->state().working() && wanted.box;
    if (editor_) {
        editor_->hide();
        // The notes stand in the footer, outside the editor, so hiding the editor would leave them
        // on screen.
        editor_->notes()->hide();
        editor_->deleteLater();
    }
    editor_ = new LinkEditor(model_, wanted.kind, wanted.box, editorColumn_->parentWidget());
    editorColumn_->addWidget(editor_);
    // Index 0 puts the notes before "Done", and the stretch of 1 gives them the remaining width.
    footer_->insertWidget(0, editor_->notes(), 1, Qt::AlignVCenter);
    // Cleared for an ordinary change of selection, so that later changes of the scroll range leave
    // the position alone.
    revealShare_ = justMade ? editor_ : nullptr;
    // rangeChanged is silent when the new editor happens to give the same range. The zero timer
    // covers that case by running once control is back in the event loop.
    if (justMade)
        QTimer::singleShot(0, this, &ReceivingLinksSheet::revealShare);
}

void ReceivingLinksSheet::revealShare()
{
    // Both the timer and the scroll bar call this, possibly after another swap. The guarded
    // pointer turns null when its editor is deleted, and the comparison rejects one that is
    // replaced but still alive. The 22 pixels are the margin kept above and below the step.
    if (revealShare_ && revealShare_ == editor_)
        editorScroll_->ensureWidgetVisible(revealShare_->shareStep(), 0, 22);
}

namespace {

// The main window presents this sheet while the model asks for it.
const MainWindow::Provide provided(MainWindow::Sheet::links,
    [](AppModel& model, QWidget* window) -> QDialog* { return new ReceivingLinksSheet(model, window); });

} // namespace
