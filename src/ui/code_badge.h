#pragma once

#include <QWidget>

class QLabel;

// A link code for reading: the caption in small capitals above the code cut
// into groups of four. The code can be selected and copied.
class CodeBadge : public QWidget {
    Q_OBJECT

public:
    CodeBadge(const QString& linkID, const QString& caption, QWidget* parent = nullptr);

    void setLinkID(const QString& linkID);
    void setCaption(const QString& caption);

    // "ABCDEFGHJKMN" -> "ABCD-EFGH-JKMN"; a shorter last group, empty stays empty.
    static QString grouped(const QString& code);

    QLabel* codeLabel() const { return code_; }

private:
    QLabel* caption_;
    QLabel* code_;
};
