#pragma once

#include <QFrame>
#include <QLabel>
#include <QString>
#include <optional>

class QPushButton;

// The small capsule saying whether files can land in a folder: the
// receiving links' folder check, red when the folder is offline or cannot be
// written, green otherwise. Recomputed on every refresh; nothing is cached.
class StatusPill : public QLabel {
    Q_OBJECT

public:
    explicit StatusPill(QWidget* parent = nullptr);

    void setPath(const QString& path);
    void refresh();
    bool problem() const { return problem_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString path_;
    bool problem_ = false;
};

// The card with which the link editor shows and chooses a folder: its name,
// where it lies in words, a status pill, "Choose…"/"Change…" and, for an
// optional folder, a button that clears it. Its only state is the path,
// owned by the editor; changes come out through `changed`.
class FolderCard : public QFrame {
    Q_OBJECT

public:
    FolderCard(const QString& placeholder, bool optional, QWidget* parent = nullptr);

    const std::optional<QString>& path() const { return path_; }
    void setPath(const std::optional<QString>& path);

    // The short location line of a folder: its parent in words.
    static QString place(const QString& path, const QString& home, const QString& user);
    static QString place(const QString& path);

    QLabel* nameLabel() const { return name_; }
    QLabel* placeLabel() const { return place_; }
    StatusPill* pill() const { return pill_; }
    QPushButton* chooseButton() const { return choose_; }
    QPushButton* clearButton() const { return clear_; }

    // The open panel; the chosen folder replaces the path.
    void choose();
    void refresh();

signals:
    void changed(const std::optional<QString>& path);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString placeholder_;
    bool optional_;
    std::optional<QString> path_;
    QLabel* icon_;
    QLabel* name_;
    QLabel* place_;
    StatusPill* pill_;
    QPushButton* choose_;
    QPushButton* clear_;
};
