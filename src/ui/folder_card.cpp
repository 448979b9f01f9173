/*
 * Shows a chosen folder as a card with its name, where it lies, a status pill and buttons to
 * change or clear it. The optional path is the card's only state: the constructor, setPath() and
 * the buttons all end in refresh(), which derives every label and visibility from it. `changed` is
 * emitted only after the user picks or clears a folder, so the owner can call setPath() without
 * hearing an echo. The place text is computed from the path string alone, while the pill asks
 * ReceivingLinks for the folder's state.
 */
#include "folder_card.h"

#include "links/receiving_links.h"
#include "ui/choosers.h"
#include "ui/look.h"
#include "ui/theme.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <pwd.h>
#include <unistd.h>

namespace {

// Uses the account database first and the environment only if that has no entry. The result can be
// empty, in which case place() leaves out the per-user mount folders.
QString loginName()
{
    if (const passwd* pw = getpwuid(getuid()))
        return QString::fromLocal8Bit(pw->pw_name);
    return qEnvironmentVariable("USER");
}

// Empty parts are dropped, so "/Photos//2024" becomes "Photos ▸ 2024" and "" or "/" becomes an
// empty string.
QString joined(const QString& rest)
{
    return rest.split(u'/', Qt::SkipEmptyParts).join(QStringLiteral(" ▸ "));
}

} // namespace

// ---- StatusPill

StatusPill::StatusPill(QWidget* parent)
    : QLabel(parent)
{
    // Stops QLabel from guessing that a text containing markup is rich text.
    setTextFormat(Qt::PlainText);
    setFont(Theme::font(Theme::TextStyle::caption, QFont::Medium));
    setContentsMargins(8, 3, 8, 3);
    setAlignment(Qt::AlignCenter);
}

void StatusPill::setPath(const QString& path)
{
    path_ = path;
    refresh();
}

// The status is a snapshot taken at this call; painting uses the kept flag and does not ask again.
// A folder that changes on disk needs another refresh().
void StatusPill::refresh()
{
    const ReceivingLinks::FolderStatus status = ReceivingLinks::describe(path_);
    problem_ = status.problem();
    setText(status.text);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, problem_ ? Theme::red() : Theme::green());
    setPalette(p);
}

void StatusPill::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = problem_ ? Theme::red() : Theme::green();
    fill.setAlphaF(0.18f);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    // QLabel's own paintEvent opens a painter on the same widget, and only one may be active at a
    // time. The fill comes first so that the text lies over it.
    painter.end();
    QLabel::paintEvent(event);
}

// ---- FolderCard

QString FolderCard::place(const QString& path, const QString& home, const QString& user)
{
    QString trimmed = path;
    // Stops at one character, so the root folder stays "/".
    while (trimmed.size() > 1 && trimmed.endsWith(u'/'))
        trimmed.chop(1);
    const qsizetype cut = trimmed.lastIndexOf(u'/');
    // "/home/me/Docs" gives "/home/me". A folder directly under the root has its last slash at 0,
    // and a path without a slash gives -1; both get "/".
    const QString parent = cut <= 0 ? QStringLiteral("/") : trimmed.left(cut);
    // The closing slash makes prefix tests match whole folder names: "/mnt" equals the "/mnt/"
    // entry, while "/mnt2" does not match it.
    const QString withSlash = parent + u'/';

    // Removable and mounted volumes: the desktop's per-user mount folders
    // first, then the shared ones.
    QStringList mounts;
    if (!user.isEmpty())
        mounts << QStringLiteral("/run/media/") + user + u'/' << QStringLiteral("/media/") + user + u'/';
    mounts << QStringLiteral("/media/") << QStringLiteral("/mnt/");
    // For user "me", "/media/me/USB/Films" matches "/media/me/" first and reads "On USB"; the
    // shared "/media/" would have given "On me ▸ USB". For the volume "/media/me/USB" itself the
    // loop must end rather than go on, or "/media/" would match and name "me" as the volume.
    for (const QString& mount : mounts) {
        // A volume itself lies in the mount folder, not on a volume.
        if (withSlash == mount)
            break;
        if (withSlash.startsWith(mount))
            return QStringLiteral("On ") + joined(parent.mid(mount.size()));
    }

    QString root = home;
    while (root.size() > 1 && root.endsWith(u'/'))
        root.chop(1);
    // A home that is empty or "/" is ruled out, as every path would lie in it, and the added slash
    // keeps "/home/me2" out of "/home/me". "/home/me/Docs/Work" reads "In Docs", and
    // "/home/me/Docs" reads "In your home folder".
    if (!root.isEmpty() && root != QStringLiteral("/") && (parent == root || parent.startsWith(root + u'/'))) {
        const QString rest = joined(parent.mid(root.size()));
        return rest.isEmpty() ? QStringLiteral("In your home folder") : QStringLiteral("In ") + rest;
    }
    return QStringLiteral("In ") + parent;
}

QString FolderCard::place(const QString& path)
{
    return place(path, QDir::homePath(), loginName());
}

FolderCard::FolderCard(const QString& placeholder, bool optional, QWidget* parent)
    : QFrame(parent)
    , placeholder_(placeholder)
    , optional_(optional)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(10);
    icon_ = Look::plainLabel(QString(), this);
    row->addWidget(icon_);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    name_ = Look::plainLabel(QString(), this);
    name_->setFont(Theme::font(Theme::TextStyle::body, QFont::Medium));
    place_ = Look::elidedLabel(QString(), Theme::font(Theme::TextStyle::caption), Theme::secondary(), this);
    column->addWidget(name_);
    column->addWidget(place_);
    row->addLayout(column, 1);
    pill_ = new StatusPill(this);
    row->addWidget(pill_);
    choose_ = new QPushButton(this);
    // Inside a dialog push buttons are auto-default, so Enter could press this one instead of the
    // dialog's own.
    choose_->setAutoDefault(false);
    row->addWidget(choose_);
    clear_ = new QPushButton(this);
    clear_->setFlat(true);
    clear_->setAutoDefault(false);
    clear_->setIcon(Theme::icon(QStringLiteral("xmark.circle.fill"), Theme::secondary()));
    clear_->setToolTip(QStringLiteral("No backup folder"));
    clear_->setAccessibleName(QStringLiteral("No backup folder"));
    clear_->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 2px; }"));
    row->addWidget(clear_);

    connect(choose_, &QPushButton::clicked, this, &FolderCard::choose);
    connect(clear_, &QPushButton::clicked, this, [this] {
        setPath(std::nullopt);
        emit changed(path_);
    });
    refresh();
}

// Emits nothing; the two places that act for the user emit `changed` themselves, after path_ holds
// the new value.
void FolderCard::setPath(const std::optional<QString>& path)
{
    path_ = path;
    refresh();
}

void FolderCard::choose()
{
    const std::optional<QString> chosen
        = Choosers::folder(this, QStringLiteral("Use This Folder"), path_.value_or(QString()));
    // A cancelled or empty choice leaves the present folder as it was and tells nobody.
    if (!chosen || chosen->isEmpty())
        return;
    setPath(*chosen);
    emit changed(path_);
}

void FolderCard::refresh()
{
    const bool set = path_.has_value();
    const int side = QFontMetrics(Theme::font(Theme::TextStyle::title2)).height();
    icon_->setPixmap(set ? Theme::symbolPixmap(QStringLiteral("folder.fill"), side, Theme::accent())
                         : Theme::symbolPixmap(QStringLiteral("folder.badge.questionmark"), side, Theme::secondary()));
    if (set) {
        QString shown = *path_;
        // QFileInfo finds no file name after a trailing slash, so "/data/Backup/" must lose it to
        // show "Backup". The root has no name even then and is shown as "/".
        while (shown.size() > 1 && shown.endsWith(u'/'))
            shown.chop(1);
        name_->setText(QFileInfo(shown).fileName().isEmpty() ? shown : QFileInfo(shown).fileName());
        // The same label shows both the folder's name and the placeholder, so each branch has to
        // set its colour.
        QPalette p = name_->palette();
        p.setColor(QPalette::WindowText, Theme::text());
        name_->setPalette(p);
        Look::setElidedText(place_, place(*path_));
        pill_->setPath(*path_);
    } else {
        name_->setText(placeholder_);
        QPalette p = name_->palette();
        p.setColor(QPalette::WindowText, Theme::secondary());
        name_->setPalette(p);
    }
    name_->setToolTip(set ? Look::plainToolTip(*path_) : QString());
    // Without a folder, the place and the pill still hold the previous folder's text, and hiding
    // them is what keeps it off the card.
    place_->setVisible(set);
    pill_->setVisible(set);
    choose_->setText(set ? QStringLiteral("Change…") : QStringLiteral("Choose…"));
    choose_->setAccessibleName(choose_->text());
    // The clear button needs both: a card that must have a folder never offers it, and an empty
    // one has nothing to clear.
    clear_->setVisible(optional_ && set);
}

void FolderCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    Theme::paintCard(painter, QRectF(rect()), 9);
}
