/*
 * Asks for a folder, a picture or a confirmation in a modal dialog, unless a replacement function
 * is set, which then answers instead. Each of the three questions has one replacement slot for the
 * whole process, looked up at every call, so a replacement stays in force for all callers until
 * its setter runs again.
 */
#include "choosers.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

namespace Choosers {

namespace {

Folder& folderOverride()
{
    // Built on first use, so it exists however early a setter runs. It starts empty, which means
    // the real dialog.
    static Folder chooser;
    return chooser;
}

File& pictureOverride()
{
    static File chooser;
    return chooser;
}

Confirm& confirmOverride()
{
    static Confirm asker;
    return asker;
}

} // namespace

bool confirm(QWidget* parent, const QString& message, const QString& informative, const QString& confirmTitle)
{
    if (confirmOverride())
        return confirmOverride()(parent, message, informative, confirmTitle);
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Kestrove"), message, QMessageBox::NoButton, parent);
    // Keeps characters such as < in the message from being read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(informative);
    QPushButton* yes = box.addButton(confirmTitle, QMessageBox::DestructiveRole);
    QPushButton* no = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Return and Escape both lead to Cancel, so the destructive button has to be chosen on
    // purpose.
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    box.exec();
    // Compares buttons because exec gives no standard button value for custom ones. Closing the
    // window counts as Cancel.
    return box.clickedButton() == yes;
}

void setConfirm(Confirm asker)
{
    confirmOverride() = std::move(asker);
}

std::optional<QString> folder(QWidget* parent, const QString& prompt, const QString& start)
{
    if (folderOverride())
        return folderOverride()(parent, prompt, start);
    QFileDialog dialog(parent, prompt, start);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept, prompt);
    // The second test guards constFirst, which needs a list that isn't empty.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

std::optional<QString> picture(QWidget* parent, const QString& prompt)
{
    if (pictureOverride())
        return pictureOverride()(parent, prompt);
    QFileDialog dialog(parent, prompt);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(QStringLiteral("Pictures (*.png *.jpg *.jpeg *.gif *.bmp *.webp *.tif *.tiff *.svg *.pdf)"));
    dialog.setLabelText(QFileDialog::Accept, prompt);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

void setFolder(Folder chooser)
{
    folderOverride() = std::move(chooser);
}

void setPicture(File chooser)
{
    pictureOverride() = std::move(chooser);
}

} // namespace Choosers
