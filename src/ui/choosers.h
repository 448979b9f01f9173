#pragma once

#include <QString>
#include <functional>
#include <optional>

class QWidget;

// The open panels of the settings, links and sync screens: a folder (which
// the panel may create) or a picture file. Tests replace them to answer
// without a dialog. None when the user cancels. Main thread.
namespace Choosers {

using Folder = std::function<std::optional<QString>(QWidget* parent, const QString& prompt, const QString& start)>;
using File = std::function<std::optional<QString>(QWidget* parent, const QString& prompt)>;

std::optional<QString> folder(QWidget* parent, const QString& prompt, const QString& start = {});
// Images and PDF documents.
std::optional<QString> picture(QWidget* parent, const QString& prompt);

// A modal alert asking before something that cannot be undone: true when
// the person pressed `confirm` (a destructive button), false on "Cancel".
using Confirm
    = std::function<bool(QWidget* parent, const QString& message, const QString& informative, const QString& confirm)>;
bool confirm(QWidget* parent, const QString& message, const QString& informative, const QString& confirm);
void setConfirm(Confirm asker);

// Replaces the panels until reset with an empty function.
void setFolder(Folder chooser);
void setPicture(File chooser);

} // namespace Choosers
