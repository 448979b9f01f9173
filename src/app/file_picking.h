#pragma once

#include "model/picked_file.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <vector>

// Turns picked files and folders into the flat list a transfer sends, each
// file with the path the receiver will see. Used by the new-transfer form and
// the test drivers. No state; blocking file-system work, so callers keep it
// off the main thread when the folders may be large. Any thread.
namespace FilePicking {

// For each location in order: a file becomes one entry named after itself; a
// folder becomes the regular files inside it (hidden ones and symbolic links
// left out), with paths that start with the folder's own name, in file
// manager order (case-insensitive, numbers by value). What does not exist or
// cannot be read is left out silently; duplicates are kept.
std::vector<PickedFile> expand(const QList<QUrl>& urls);

} // namespace FilePicking
