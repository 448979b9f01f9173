#pragma once

#include <QByteArray>
#include <QString>

namespace testsupport {

// Writes tar archives entry by entry in the ustar layout, gzip-compressed,
// taking any name as given: the hostile archives real packers refuse to
// make (absolute names, "..", links out of the tree).
class TarWriter {
public:
    void file(const QByteArray& name, const QByteArray& content, int mode = 0644);
    void folder(const QByteArray& name);
    void symlink(const QByteArray& name, const QByteArray& target);
    void hardLink(const QByteArray& name, const QByteArray& target);
    // An entry of any other type: '3' and '4' devices, '6' a named pipe.
    void special(const QByteArray& name, char type);
    // The archive so far plus its end blocks; `cut` drops that many bytes
    // from the end of the uncompressed stream.
    QByteArray tar(int cut = 0) const;
    bool writeGz(const QString& path, int cut = 0) const;

private:
    void header(const QByteArray& name, char type, qint64 size, int mode, const QByteArray& link);
    QByteArray data_;
};

// `data` compressed as it is, whatever it holds, with one of libarchive's
// filters (ARCHIVE_FILTER_GZIP, ARCHIVE_FILTER_BZIP2, …).
QByteArray compress(const QByteArray& data, int filter);
QByteArray gzip(const QByteArray& data);

} // namespace testsupport
