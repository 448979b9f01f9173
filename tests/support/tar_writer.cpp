/*
 * Builds a tar stream in memory, a 512-byte header and padded content per entry, and can write it
 * to a file as gzip. The entry methods go through header() and append to data_, so entries come
 * out in the order of the calls. tar() adds the end blocks to a copy, so more entries can follow
 * later; writeGz() passes that copy through gzip() and compress(), where libarchive does the work.
 */
#include "tar_writer.h"

#include <QFile>
#include <archive.h>
#include <archive_entry.h>
#include <cstring>
#include <memory>

namespace testsupport {

void TarWriter::header(const QByteArray& name, char type, qint64 size, int mode, const QByteArray& link)
{
    char h[512] = {};
    // Names past 100 bytes are cut without an error; one of exactly 100 fills the field with no
    // terminating zero.
    std::memcpy(h, name.constData(), size_t(std::min<qsizetype>(name.size(), 100)));
    std::snprintf(h + 100, 8, "%07o", mode);
    std::snprintf(h + 108, 8, "%07o", 1000);
    std::snprintf(h + 116, 8, "%07o", 1000);
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = type;
    std::memcpy(h + 157, link.constData(), size_t(std::min<qsizetype>(link.size(), 100)));
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is summed with its own field taken as eight spaces, so the other fields must be
    // set before this.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    data_.append(h, 512);
}

void TarWriter::file(const QByteArray& name, const QByteArray& content, int mode)
{
    header(name, '0', content.size(), mode, {});
    data_ += content;
    // Content fills whole 512-byte blocks: 5 bytes get 507 zeros, while 512 or 0 bytes get none.
    data_.append(QByteArray((512 - content.size() % 512) % 512, '\0'));
}

void TarWriter::folder(const QByteArray& name)
{
    header(name, '5', 0, 0755, {});
}

void TarWriter::symlink(const QByteArray& name, const QByteArray& target)
{
    header(name, '2', 0, 0777, target);
}

void TarWriter::hardLink(const QByteArray& name, const QByteArray& target)
{
    header(name, '1', 0, 0644, target);
}

void TarWriter::special(const QByteArray& name, char type)
{
    header(name, type, 0, 0644, {});
}

QByteArray TarWriter::tar(int cut) const
{
    QByteArray out = data_ + QByteArray(1024, '\0');
    // The first 1024 bytes cut are just the end blocks; a larger cut reaches into the last entry.
    out.chop(cut);
    return out;
}

bool TarWriter::writeGz(const QString& path, int cut) const
{
    // A failed compression leaves a file already at `path` untouched. The cut comes before
    // compressing, so the gzip stream itself is whole.
    const QByteArray compressed = gzip(tar(cut));
    QFile f(path);
    return !compressed.isEmpty() && f.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && f.write(compressed) == compressed.size() && f.flush();
}

QByteArray gzip(const QByteArray& data)
{
    return compress(data, ARCHIVE_FILTER_GZIP);
}

QByteArray compress(const QByteArray& data, int filter)
{
    // libarchive's raw format passes one entry's bytes through its filters.
    const std::unique_ptr<struct archive, int (*)(struct archive*)> out(archive_write_new(), archive_write_free);
    QByteArray compressed;
    const auto write = [](struct archive*, void* sink, const void* p, size_t n) -> la_ssize_t {
        static_cast<QByteArray*>(sink)->append(static_cast<const char*>(p), qsizetype(n));
        return la_ssize_t(n);
    };
    // No padding after the compressed stream: the bytes are exactly what the
    // compressor makes.
    if (archive_write_add_filter(out.get(), filter) != ARCHIVE_OK
        || archive_write_set_format_raw(out.get()) != ARCHIVE_OK
        || archive_write_set_bytes_in_last_block(out.get(), 1) != ARCHIVE_OK
        || archive_write_open(out.get(), &compressed, nullptr, write, nullptr) != ARCHIVE_OK)
        return {};
    const std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> entry(
        archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), "data");
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_size(entry.get(), data.size());
    // Closing pushes out what the compressor still holds, so `compressed` is complete only after
    // it.
    if (archive_write_header(out.get(), entry.get()) != ARCHIVE_OK
        || archive_write_data(out.get(), data.constData(), size_t(data.size())) != data.size()
        || archive_write_close(out.get()) != ARCHIVE_OK)
        return {};
    return compressed;
}

} // namespace testsupport
