#pragma once

#include "app/app_model.h"
#include "ui/new_transfer_form.h"

#include <QAbstractButton>
#include <QFrame>
#include <QWidget>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class RecentField;
class ShareButtons;
class DetailColumn;
class EmailField;

// The drop zone of the new-transfer form: takes file locations dragged from
// any file manager (text/uri-list) and hands them on through `dropped`.
class DropZone : public QFrame {
    Q_OBJECT

public:
    explicit DropZone(QWidget* parent = nullptr);
    bool targeted() const { return targeted_; }
    void setCompact(bool compact);
    QPushButton* addButton() const { return add_; }
    QPushButton* addFolderButton() const { return addFolder_; }

signals:
    void dropped(const QList<QUrl>& urls);
    void addClicked();
    void addFolderClicked();

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void setTargeted(bool on);
    void relayout();

    bool targeted_ = false;
    bool compact_ = false;
    QLabel* glyph_;
    QLabel* title_;
    QPushButton* add_;
    QPushButton* addFolder_;
};

// One send-method tile of the form's header: a symbol above a title on a
// rounded rectangle, filled with the accent while selected, dimmed and
// disabled while its provider is not connected. The help text is its tooltip.
class MethodTile : public QAbstractButton {
    Q_OBJECT

public:
    explicit MethodTile(QWidget* parent = nullptr);
    void setTile(const NewTransferForm::Tile& tile);
    const NewTransferForm::Tile& tile() const { return tile_; }
    QSize sizeHint() const override { return { 112, 62 }; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    NewTransferForm::Tile tile_;
};

// The form in which the user composes a transfer: who sends it, to whom,
// project and message, the files, and the Send buttons. Draws the model's
// NewTransferForm and forwards every edit to it. Main thread.
class NewTransferView : public QWidget {
    Q_OBJECT

public:
    explicit NewTransferView(AppModel& model, QWidget* parent = nullptr);

    NewTransferForm& form() const { return form_; }
    DropZone* dropZone() const { return zone_; }
    ShareButtons* shareButtons() const { return share_; }
    QTreeWidget* fileList() const { return list_; }
    QLabel* hintLabel() const { return hint_; }
    QLabel* problemLabel() const { return problem_; }
    QLabel* badEmailLabel() const { return badEmail_; }
    EmailField* recipientsField() const { return recipients_; }
    QList<MethodTile*> methodTiles() const { return tiles_; }
    QWidget* banner() const { return banner_; }
    QCheckBox* hostedBox() const { return hosted_; }
    QPushButton* dropAwayButton() const { return dropAway_; }
    QPushButton* sendToButton() const { return sendTo_; }
    QLabel* methodNoteLabel() const { return methodNote_; }
    // The "To" row and the sharing card, hidden while a drop target is set.
    QWidget* toRow() const { return toRow_; }
    QWidget* shareCard() const { return shareCard_; }

    // The open panel of "Add Files…".
    void choose();
    // The folder panel of "Add Folder…" (Choosers::folder, which tests replace).
    void chooseFolder();
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;
    // Return not taken by a field presses "Send to …", as a window's
    // default button would.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void fillList();
    void syncOrder();

    AppModel& model_;
    NewTransferForm& form_;
    DetailColumn* column_;
    QList<MethodTile*> tiles_;
    QWidget* banner_;
    QLabel* bannerHeadline_;
    QLabel* bannerDetail_;
    QCheckBox* hosted_;
    QPushButton* dropAway_;
    QLabel* toLabel_;
    QWidget* toRow_;
    QLabel* methodNote_;
    QWidget* shareCard_;
    QWidget* dropFooter_;
    QProgressBar* dropWorking_;
    QPushButton* sendTo_;
    RecentField* name_;
    RecentField* company_;
    EmailField* recipients_;
    RecentField* project_;
    QPlainTextEdit* details_;
    QLabel* badEmail_;
    QLabel* counter_;
    DropZone* zone_;
    QWidget* listBox_;
    QLabel* headline_;
    QProgressBar* spinner_;
    QTreeWidget* list_;
    QLabel* warning_;
    QLabel* problem_;
    QLabel* hint_;
    QProgressBar* working_;
    ShareButtons* share_;
    std::vector<QString> shownOrder_;
    bool filling_ = false;
};
