#include "tar_writer.h"

#include <QFile>
#include <cstring>
#include <zlib.h>

namespace testsupport {

void TarWriter::header(const QByteArray& name, char type, qint64 size, int mode, const QByteArray& link)
{
    char h[512] = {};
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

QByteArray TarWriter::tar(int cut) const
{
    QByteArray out = data_ + QByteArray(1024, '\0');
    out.chop(cut);
    return out;
}

bool TarWriter::writeGz(const QString& path, int cut) const
{
    const QByteArray data = tar(cut);
    gzFile gz = gzopen(QFile::encodeName(path).constData(), "wb");
    if (!gz)
        return false;
    const bool ok = gzwrite(gz, data.constData(), unsigned(data.size())) == int(data.size());
    return gzclose(gz) == Z_OK && ok;
}

} // namespace testsupport
