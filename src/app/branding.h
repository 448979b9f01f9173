#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QUuid>
#include <optional>

// The store of logos: the user's own ("my-logo.png", sent with every manifest)
// and one per incoming transfer whose sender sent one ("{id}.png"). Every
// stored logo is a PNG redrawn at most 256 pixels on its longer side, whatever
// came in. Also stamps a logo onto the icon of a received folder. Pictures are
// decoded by Qt's image readers under an allocation limit, so a small file
// that claims a huge picture is refused instead of exhausting memory. Main
// thread; no state beyond the files.
namespace Branding {

// The logos folder: "Logos" in the application data folder, or in the test
// home. Created on every call; a failure to create it is ignored.
QString dir();

// Makes the picture at `path` the own logo. Returns the reason when it
// failed: "That file isn’t a picture Kestrove can read.", "Couldn’t convert
// that picture." or the file system's own message.
std::optional<QString> setOwn(const QString& path);
void removeOwn();
// The own logo; a null image when there is none or it does not read.
QImage own();

// Keeps a sender's logo for the incoming transfer `id`; true when written.
// Data of 2,000,000 bytes or more is refused unread.
bool store(const QByteArray& data, const QUuid& id);
void forget(const QUuid& id);
// Where the logo of transfer `id` lies (whether or not it exists).
QString path(const QUuid& id);

// Reads a picture from a file or from bytes under the decoding limit.
QImage readImage(const QString& path);
QImage readImage(const QByteArray& data);

// The picture scaled down (never up) to fit `maxSide` pixels, as PNG; none
// when it has no usable size or the PNG cannot be made.
std::optional<QByteArray> pngData(const QImage& image, double maxSide);

// A folder icon of side × side pixels with the logo centred on its front face.
QImage folderIcon(const QImage& logo, int side = 512);

// Gives the folder at `path` a custom icon with the logo on it, through the
// file manager's metadata ("gio set … metadata::custom-icon") where gio is
// installed; skipped silently elsewhere. The outcome is not looked at.
void applyFolderIcon(const QString& path, const QImage& logo);
// The icon file applyFolderIcon writes for the folder at `path`.
QString folderIconFile(const QString& path);

} // namespace Branding
