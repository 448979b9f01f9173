/*
 * Fills a fixed-width panel with a status line, the running activities, command buttons and the
 * pause rows for sync folders. The functions in MenuBarRules work out texts and rows from values
 * passed in, the time and zone included. MenuBarContent asks source_ for one State, and rebuild()
 * discards the old body and lays out a new one from it; no row is updated in place. A model change
 * leads there through a short timer, and only while the panel is visible. A click on a button
 * passes through run(), which calls beforeAction and then the action.
 */
#include "menu_bar_content.h"

#include "app/app_model.h"
#include "model/format.h"
#include "service/account.h"
#include "ui/theme.h"
#include "ui/transfer_progress.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

namespace MenuBarRules {

// Empty without a rate. A rate of 1 or less is shown without a time, which keeps the division away
// from zero and from absurdly long estimates. Otherwise the time is at least 1: with 3000
// remaining, a rate of 1000 gives 3, and a rate of 6000 gives 0.5, raised to 1.
QString speedLine(const Activity& a)
{
    QStringList parts;
    if (a.rate)
        parts << Format::rate(*a.rate);
    if (a.rate && *a.rate > 1)
        parts << Format::timeLeft(std::max(1.0, double(a.remaining) / *a.rate)) + QStringLiteral(" left");
    return parts.join(QStringLiteral(" · "));
}

std::optional<QString> nextLine(const Activity& a)
{
    if (!a.next)
        return std::nullopt;
    return a.upload ? QStringLiteral("Next in line: ") + *a.next : *a.next;
}

// Steps one calendar day in the given zone, not 24 hours. At 23:30 on the 5th the result is 08:00
// on the 6th; an hour later, at 00:30 on the 6th, it is already 08:00 on the 7th.
platform::Date tomorrowMorning(platform::Date now, const QTimeZone& zone)
{
    const QDate tomorrow = now.toQDateTime().toTimeZone(zone).date().addDays(1);
    // Where 08:00 falls into a forward jump Qt moves it past the gap.
    const QDateTime morning(tomorrow, QTime(8, 0, 0), zone);
    return platform::Date::fromQDateTime(morning);
}

// Whether a pause is on is read from pausedUntil being present, not from comparing it with now.
// The resume row has no time, and that empty value is what pauseSync() gets when the row is
// chosen.
std::vector<PauseRow> pauseRows(
    const std::optional<platform::Date>& pausedUntil, platform::Date now, const QTimeZone& zone)
{
    if (pausedUntil)
        return { { QStringLiteral("Resume Sync Folders"), QStringLiteral("play.circle"), std::nullopt } };
    return {
        { QStringLiteral("Pause Sync Folders for 1 Hour"), QStringLiteral("pause.circle"), now.adding(3600) },
        { QStringLiteral("Pause Sync Folders Until Tomorrow"), QStringLiteral("moon"), tomorrowMorning(now, zone) },
    };
}

bool showSyncRows(bool verified, std::size_t shares)
{
    return verified && shares > 0;
}

// Built once and returned by reference; the order here is the order in the panel. A new Command
// also needs its case in MenuBarContent::command().
const std::vector<MenuButton>& menuButtons()
{
    static const std::vector<MenuButton> buttons {
        { QStringLiteral("New Transfer…"), QStringLiteral("paperplane"), Command::newTransfer },
        { QStringLiteral("Receive…"), QStringLiteral("tray.and.arrow.down"), Command::receive },
        { QStringLiteral("Open Kestrove"), QStringLiteral("macwindow"), Command::openMain },
        { QStringLiteral("Package History"), QStringLiteral("clock.arrow.circlepath"), Command::history },
        { QStringLiteral("Kestrove Help"), QStringLiteral("questionmark.circle"), Command::help },
    };
    return buttons;
}

} // namespace MenuBarRules

MenuRowButton::MenuRowButton(const QString& symbol, const QString& title, QWidget* parent)
    : QAbstractButton(parent)
    , symbol_(symbol)
{
    setText(title);
    setAccessibleName(title);
    setFocusPolicy(Qt::StrongFocus);
    // Makes Qt repaint the row as the pointer enters and leaves, which the highlight in
    // paintEvent() depends on.
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Adds up the measures paintEvent() draws with: a square glyph as high as the font, a gap of 8 and
// a margin of 6 on each side. A font height of 16 and a text 100 wide give 16 + 8 + 100 + 12 = 136
// by 28. The two methods have to change together.
QSize MenuRowButton::sizeHint() const
{
    const QFontMetrics fm(font());
    return { fm.height() + 8 + fm.horizontalAdvance(text()) + 12, fm.height() + 6 + 6 };
}

void MenuRowButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (underMouse() || hasFocus() || isDown()) {
        QColor hover = Theme::accent();
        hover.setAlphaF(isDown() ? 0.55f : 0.35f);
        p.setPen(Qt::NoPen);
        p.setBrush(hover);
        p.drawRoundedRect(QRectF(rect()), 5, 5);
    }
    const QFontMetrics fm(font());
    const int glyph = fm.height();
    int x = 6;
    if (!symbol_.isEmpty()) {
        p.drawPixmap(QPointF(x, (height() - glyph) / 2.0), Theme::symbolPixmap(symbol_, glyph, Theme::text()));
        x += glyph + 8;
    }
    p.setPen(isEnabled() ? Theme::text() : Theme::secondary());
    // The text is shortened to the same width it is drawn in. In a row 292 wide with a glyph of
    // 16, x is 30 and 256 remain.
    p.drawText(QRect(x, 0, width() - x - 6, height()), Qt::AlignVCenter | Qt::AlignLeft,
        fm.elidedText(text(), Qt::ElideRight, width() - x - 6));
}

MenuBarContent::State MenuBarContent::stateOf(const AppModel& model)
{
    State s;
    s.summary = model.listeningSummary();
    s.pausedUntil = model.syncPausedUntil();
    s.activities = model.activities();
    // The account may be null, so it is tested first. Shares are counted only for a verified
    // account; otherwise 0 is passed and the engines are not asked.
    const bool verified = model.account() && model.account()->stage() == Account::Stage::verified;
    s.syncRows = MenuBarRules::showSyncRows(verified, verified ? model.engines().shares().size() : 0);
    return s;
}

MenuBarContent::MenuBarContent(AppModel& model, Actions actions, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , actions_(std::move(actions))
    , source_([this] { return stateOf(model_); })
    , column_(new QVBoxLayout(this))
{
    setFixedWidth(320);
    setAutoFillBackground(true);
    column_->setContentsMargins(0, 0, 0, 0);
    // Progress changes the model many times a second: the panel follows at
    // most four times a second.
    rebuildSoon_.setSingleShot(true);
    rebuildSoon_.setInterval(250);
    connect(&rebuildSoon_, &QTimer::timeout, this, [this] {
        if (isVisible())
            rebuild();
    });
    // A running timer is left alone, not restarted: with changes at 0, 100 and 200 ms the rebuild
    // comes at 250 ms, whereas restarting would put it off for as long as changes keep coming.
    // Changes while the panel is hidden start nothing, so it keeps its old content until the next
    // rebuild().
    connect(&model_, &AppModel::changed, this, [this] {
        if (isVisible() && !rebuildSoon_.isActive())
            rebuildSoon_.start();
    });
    rebuild();
}

// The source must hold a callable, as rebuild() calls it at once and unchecked. Choosing a pause
// row still reads the model, not this source.
void MenuBarContent::setSource(std::function<State()> source)
{
    source_ = std::move(source);
    rebuild();
}

namespace {

QLabel* textLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    // Titles carry peer texts (projects, names): never markup.
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, color);
    l->setPalette(p);
    return l;
}

QPixmap dot(const QColor& color)
{
    QPixmap pm(8, 8);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QRectF(0, 0, 8, 8));
    return pm;
}

} // namespace

QWidget* MenuBarContent::divider()
{
    auto* line = new QFrame(body_);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setObjectName(QStringLiteral("divider"));
    QPalette p = line->palette();
    p.setColor(QPalette::WindowText, Theme::cardEdge());
    line->setPalette(p);
    return line;
}

QWidget* MenuBarContent::activityRow(const ActivityList::Activity& a)
{
    auto* row = new QWidget(body_);
    row->setObjectName(QStringLiteral("activity"));
    auto* lines = new QVBoxLayout(row);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(4);

    auto* top = new QHBoxLayout;
    top->setSpacing(6);
    const QFont titleFont = Theme::font(Theme::TextStyle::body, QFont::Medium);
    auto* arrow = new QLabel(row);
    arrow->setPixmap(a.upload ? Theme::symbolPixmap(
                         QStringLiteral("arrow.up.circle.fill"), QFontMetrics(titleFont).height(), Theme::orange())
                              : Theme::symbolPixmap(QStringLiteral("arrow.down.circle.fill"),
                                  QFontMetrics(titleFont).height(), Theme::green()));
    top->addWidget(arrow);
    auto* title = textLabel(a.title, titleFont, Theme::text(), row);
    title->setObjectName(QStringLiteral("title"));
    title->setMinimumWidth(0);
    // The title's own width is ignored, so a long one takes the space left beside the arrow and
    // the percentage instead of asking for more than the panel has.
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    top->addWidget(title, 1);
    // Fixed-width figures, so the percentage does not jitter as it counts.
    const QFont digits = Theme::monospaced(Theme::TextStyle::body);
    auto* percent = textLabel(Format::percent(a.fraction), digits, Theme::text(), row);
    percent->setObjectName(QStringLiteral("percent"));
    top->addWidget(percent);
    lines->addLayout(top);

    auto* bar = new TransferProgress(a.fraction, a.stalled, row);
    lines->addWidget(bar);
    const QFont caption = Theme::font(Theme::TextStyle::caption);
    if (a.stalled) {
        auto* stall = textLabel(QStringLiteral("0 MB/s being shared"),
            Theme::font(Theme::TextStyle::caption, QFont::DemiBold), Theme::red(), row);
        stall->setObjectName(QStringLiteral("stall"));
        lines->addWidget(stall);
    }
    if (const QString speed = MenuBarRules::speedLine(a); !speed.isEmpty()) {
        auto* l = textLabel(speed, caption, Theme::secondary(), row);
        l->setObjectName(QStringLiteral("speed"));
        lines->addWidget(l);
    }
    if (const auto next = MenuBarRules::nextLine(a)) {
        auto* l = textLabel(*next, caption, Theme::secondary(), row);
        l->setObjectName(QStringLiteral("next"));
        l->setWordWrap(true);
        lines->addWidget(l);
    }
    row->setAccessibleName(a.title);
    return row;
}

void MenuBarContent::rebuild()
{
    // This rebuild also covers a pending one, so the timer's run is dropped.
    rebuildSoon_.stop();
    // One snapshot serves the whole panel, so the dot, the activities and the pause rows agree
    // with one another.
    const State state = source_();
    const platform::Date now = platform::Clock::now();
    // The old body goes at once, so a lookup never finds a button of it.
    if (body_) {
        column_->removeWidget(body_);
        body_->hide();
        // Deferred until control returns to the event loop, so a button of the old body that is
        // still handling its click is not destroyed under it.
        body_->deleteLater();
        body_->setParent(nullptr);
    }
    body_ = new QWidget(this);
    column_->addWidget(body_);
    auto* blocks = new QVBoxLayout(body_);
    blocks->setContentsMargins(14, 14, 14, 14);
    blocks->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    auto* light = new QLabel(body_);
    light->setObjectName(QStringLiteral("dot"));
    light->setPixmap(dot(state.pausedUntil ? Theme::yellow() : Theme::green()));
    light->setProperty("paused", state.pausedUntil.has_value());
    header->addWidget(light, 0, Qt::AlignVCenter);
    auto* summary
        = textLabel(state.summary, Theme::font(Theme::TextStyle::callout, QFont::Medium), Theme::text(), body_);
    summary->setObjectName(QStringLiteral("summary"));
    summary->setWordWrap(true);
    // Room for two lines: a line spacing of 17 gives 36. A longer summary is cut off.
    summary->setMaximumHeight(2 * QFontMetrics(summary->font()).lineSpacing() + 2);
    header->addWidget(summary, 1);
    blocks->addLayout(header);

    for (const ActivityList::Activity& a : state.activities)
        blocks->addWidget(activityRow(a));
    if (!state.activities.empty())
        blocks->addWidget(divider());

    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(2);
    for (const MenuBarRules::MenuButton& b : MenuBarRules::menuButtons()) {
        auto* button = new MenuRowButton(b.symbol, b.title, body_);
        connect(button, &QAbstractButton::clicked, this, [this, command = b.command] { this->command(command); });
        buttons->addWidget(button);
    }
    blocks->addLayout(buttons);

    if (state.syncRows) {
        blocks->addWidget(divider());
        auto* sync = new QVBoxLayout;
        sync->setSpacing(2);
        for (const MenuBarRules::PauseRow& r : MenuBarRules::pauseRows(state.pausedUntil, now, zone_)) {
            auto* button = new MenuRowButton(r.symbol, r.title, body_);
            // Matches by title against rows worked out anew from the model. If a pause began or
            // ended since the row was drawn, no title matches and nothing runs.
            connect(button, &QAbstractButton::clicked, this, [this, title = r.title] {
                // The time is taken when the row is chosen, not when it was drawn.
                for (const auto& row : MenuBarRules::pauseRows(model_.syncPausedUntil(), platform::Clock::now(), zone_))
                    if (row.title == title)
                        run([this, until = row.until] { model_.pauseSync(until); });
            });
            sync->addWidget(button);
        }
        blocks->addLayout(sync);
    }

    blocks->addWidget(divider());
    auto* bottom = new QHBoxLayout;
    auto link = [this](const QString& title) {
        auto* b = new QPushButton(title, body_);
        b->setFlat(true);
        b->setAccessibleName(title);
        b->setCursor(Qt::PointingHandCursor);
        QPalette p = b->palette();
        p.setColor(QPalette::ButtonText, Theme::lightBlue());
        b->setPalette(p);
        return b;
    };
    QPushButton* settings = link(QStringLiteral("Settings…"));
    QPushButton* quit = link(QStringLiteral("Quit Kestrove"));
    connect(settings, &QPushButton::clicked, this, [this] { run(actions_.settings); });
    connect(quit, &QPushButton::clicked, this, [this] { run(actions_.quit); });
    settings->setEnabled(bool(actions_.settings));
    bottom->addWidget(settings);
    bottom->addStretch(1);
    bottom->addWidget(quit);
    blocks->addLayout(bottom);

    // Tab runs down the panel as it is laid out.
    QWidget* previous = nullptr;
    // findChildren() lists the buttons in the order they were created, which here is the layout
    // order. A button created out of turn would break the Tab order.
    for (QAbstractButton* b : body_->findChildren<QAbstractButton*>()) {
        if (previous)
            setTabOrder(previous, b);
        previous = b;
    }
    // Layouts leave hidden widgets out of their size, so the body is shown before adjustSize()
    // fits the height to it. The width stays at 320.
    body_->show();
    adjustSize();
}

// Matches the full text in the current body, the two links at the bottom included. The pointer
// should not be kept past the next rebuild, which discards the button.
QAbstractButton* MenuBarContent::button(const QString& title) const
{
    if (!body_)
        return nullptr;
    for (QAbstractButton* b : body_->findChildren<QAbstractButton*>())
        if (b->text() == title)
            return b;
    return nullptr;
}

// Either part may be empty: an unset action still triggers beforeAction.
void MenuBarContent::run(const std::function<void()>& action)
{
    if (beforeAction)
        beforeAction();
    if (action)
        action();
}

void MenuBarContent::command(MenuBarRules::Command command)
{
    using MenuBarRules::Command;
    switch (command) {
    case Command::newTransfer:
        run([this] {
            model_.setPane(AppModel::Pane::newTransfer());
            model_.showMainWindow();
        });
        break;
    case Command::receive:
        run([this] {
            // The window is asked for first, so that it can be up when the flag calls for the
            // sheet.
            model_.showMainWindow();
            model_.setShowReceiveSheet(true);
        });
        break;
    case Command::openMain:
        run([this] { model_.showMainWindow(); });
        break;
    case Command::history:
        run(actions_.history);
        break;
    case Command::help:
        run(actions_.help);
        break;
    }
}
