#pragma once

#include "sync/syncer.h"

#include <QUuid>
#include <QWidget>

class AppModel;
class CodeBadge;
class DetailColumn;
class QLabel;
class QPushButton;
class ShareButtons;
class StallWarning;
class ThemedCard;
class TransferProgress;

// The detail pane of one synced folder: its header, the box to accept a
// folder another computer offered or the live status, the code to pass on
// (host), and the actions. Reads the share and its status live from the
// folder-sync engine; keeps only the parent folder for accepting. Main
// thread.
class SyncView : public QWidget {
    Q_OBJECT

public:
    SyncView(AppModel& model, const QUuid& id, const QString& saveIn, QWidget* parent = nullptr);

    const QUuid& id() const { return id_; }
    void setId(const QUuid& id);
    const QString& saveIn() const { return saveIn_; }

    // The blocks, for tests: each is hidden while the share does not show it.
    QWidget* placeholder() const { return placeholder_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* modeLabel() const { return mode_; }
    QLabel* otherSideLabel() const { return other_; }
    ThemedCard* acceptBox() const { return acceptBox_; }
    QLabel* invitationLabel() const { return invitation_; }
    QLabel* saveInLabel() const { return saveInLabel_; }
    QPushButton* changeButton() const { return change_; }
    QPushButton* declineButton() const { return decline_; }
    QPushButton* acceptButton() const { return accept_; }
    QWidget* statusBox() const { return statusBox_; }
    QLabel* headlineLabel() const { return headline_; }
    QLabel* headlineSymbol() const { return headlineSymbol_; }
    QWidget* progressLines() const { return progressLines_; }
    TransferProgress* progressBar() const { return progress_; }
    QLabel* progressLabel() const { return progressLine_; }
    QLabel* readoutLabel() const { return readout_; }
    QLabel* folderLabel() const { return folder_; }
    ThemedCard* shareBox() const { return shareBox_; }
    CodeBadge* codeBadge() const { return badge_; }
    ShareButtons* shareButtons() const { return share_; }
    QPushButton* showFolderButton() const { return showFolder_; }
    QPushButton* pauseButton() const { return pause_; }
    QPushButton* resumeButton() const { return resume_; }
    QPushButton* stopButton() const { return stop_; }

    void refresh();
    // Draws the share with this status; refresh() draws the model's.
    void draw(const SyncShare& share, const Syncer::Status& status);

private:
    void chooseSaveIn();
    void stopSyncing();

    AppModel& model_;
    QUuid id_;
    QString saveIn_;
    QWidget* placeholder_;
    DetailColumn* column_;
    QLabel* title_;
    QLabel* mode_;
    QLabel* other_;
    ThemedCard* acceptBox_;
    QLabel* invitation_;
    QLabel* saveInLabel_;
    QPushButton* change_;
    QLabel* madeThere_;
    QPushButton* decline_;
    QPushButton* accept_;
    QWidget* statusBox_;
    QLabel* headlineSymbol_;
    QLabel* headline_;
    QWidget* progressLines_;
    TransferProgress* progress_;
    StallWarning* stall_;
    QLabel* progressLine_;
    QLabel* readout_;
    QLabel* folder_;
    ThemedCard* shareBox_;
    CodeBadge* badge_;
    ShareButtons* share_;
    QPushButton* showFolder_;
    QPushButton* pause_;
    QPushButton* resume_;
    QPushButton* stop_;
};
