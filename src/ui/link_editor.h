#pragma once

#include "model/receive_box.h"

#include <QPointer>
#include <QWidget>
#include <optional>

class AppModel;
class CodeBadge;
class FolderCard;
class LinkEditorState;
class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class ShareButtons;
class TrashButton;

// The right-hand pane of the receiving-links sheet: makes a receiving link,
// or shows one with its code and lets its name, folders and cloud choice
// change (each saved by itself), its code be renewed and the link be deleted.
// Built anew for every selected link; it loads its fields when made and saves
// pending edits when it goes. Draws LinkEditorState. Main thread.
class LinkEditor : public QWidget {
    Q_OBJECT

public:
    LinkEditor(AppModel& model, ReceiveBox::Kind kind, std::optional<ReceiveBox> box, QWidget* parent = nullptr);
    ~LinkEditor() override;

    LinkEditorState& state() const { return *state_; }
    QLabel* titleLabel() const { return title_; }
    QLineEdit* nameField() const { return name_; }
    FolderCard* primaryCard() const { return primary_; }
    FolderCard* secondaryCard() const { return secondary_; }
    QList<QRadioButton*> cloudButtons() const;
    QPushButton* makeButton() const { return make_; }
    CodeBadge* codeBadge() const { return badge_; }
    ShareButtons* shareButtons() const { return share_; }
    QPushButton* newCodeButton() const { return newCode_; }
    QLabel* receivedLabel() const { return received_; }
    TrashButton* trashButton() const { return trash_; }
    QLabel* signInNote() const { return signIn_; }
    QLabel* problemLabel() const { return problem_; }
    // The sign-in note and the problem line, below the steps. A host whose
    // editor scrolls may pin them where they are always seen; they are still
    // the editor's and go with it.
    QWidget* notes() const { return notes_; }
    // The "Share it" step, with the make button or the code.
    QWidget* shareStep() const { return shareStep_; }
    // The numbers of the steps shown, in order.
    QList<int> stepNumbers() const { return steps_; }

    void refresh();
    // "Get a new code", after asking.
    void askNewCode();
    // The trash button: asks, then deletes.
    void askDelete();

private:
    QWidget* step(int number, const QString& title, QWidget* content);
    void make();

    AppModel& model_;
    LinkEditorState* state_;
    QList<int> steps_;
    QLabel* title_;
    TrashButton* trash_ = nullptr;
    QLineEdit* name_ = nullptr;
    FolderCard* primary_;
    FolderCard* secondary_ = nullptr;
    QButtonGroup* cloud_;
    QLabel* keepDays_;
    QWidget* makeRow_;
    QPushButton* make_;
    QWidget* shareRow_ = nullptr;
    CodeBadge* badge_ = nullptr;
    ShareButtons* share_ = nullptr;
    QPushButton* newCode_ = nullptr;
    QLabel* received_ = nullptr;
    QWidget* shareStep_;
    QPointer<QWidget> notes_;
    QLabel* signIn_;
    QLabel* problem_;
};
