#pragma once

#include "app/app_model.h"
#include "model/receive_box.h"

#include <QDialog>
#include <QPointer>
#include <optional>
#include <vector>

class LinkEditor;
class QHBoxLayout;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

// What the receiving-links sheet decides, apart from drawing it.
namespace LinksSheetRules {

// The editor the selection asks for: its kind, the link it edits (none
// while the link is not made), and its identity; a new identity builds the
// editor afresh with empty fields.
struct Editor {
    ReceiveBox::Kind kind = ReceiveBox::Kind::permanent;
    std::optional<ReceiveBox> box;
    QString identity;
};
Editor editorFor(const AppModel::LinksSelection& selection, const std::vector<ReceiveBox>& boxes);

// The subtitle of the permanent link's row.
QString permanentSubtitle(const std::optional<ReceiveBox>& permanent);

} // namespace LinksSheetRules

// The sheet in which the user manages their receiving links: the list of
// the permanent link, the project links and "New Project Link" on the left,
// the editor of the selection (kept in the model) on the right. Main thread.
class ReceivingLinksSheet : public QDialog {
    Q_OBJECT

public:
    explicit ReceivingLinksSheet(AppModel& model, QWidget* parent = nullptr);

    LinkEditor* editor() const { return editor_; }
    const QString& editorIdentity() const { return identity_; }
    // The list's rows in order: the permanent link, the projects, then
    // "New Project Link".
    QList<QPushButton*> rows() const { return rows_; }
    QPushButton* doneButton() const { return done_; }
    QScrollArea* editorScroll() const { return editorScroll_; }

    void refresh();

private:
    QPushButton* row(
        const AppModel::LinksSelection& selection, const QString& icon, const QString& title, const QString& subtitle);
    void rebuildList();
    // Scrolls the editor of a link just made to its code.
    void revealShare();

    AppModel& model_;
    QWidget* listColumn_;
    // The list drawn from the links: replaced as a whole when they change.
    QWidget* listContent_ = nullptr;
    QScrollArea* editorScroll_;
    QVBoxLayout* editorColumn_;
    QHBoxLayout* footer_;
    QList<QPushButton*> rows_;
    LinkEditor* editor_ = nullptr;
    QPointer<LinkEditor> revealShare_;
    QString identity_;
    QString listKey_;
    QPushButton* done_;
};
