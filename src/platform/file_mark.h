#pragma once

#include <QtGlobal>
#include <sys/stat.h>

namespace platform {

// One version of one file: which file (device and inode) with its size and
// modification time to the nanosecond. A file renamed onto a name, or
// written in place, no longer matches the mark taken of the one before.
struct FileMark {
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 mtimeNs = 0;

    static FileMark of(const struct stat& st)
    {
        return FileMark { quint64(st.st_dev), quint64(st.st_ino), qint64(st.st_size),
            qint64(st.st_mtim.tv_sec) * 1'000'000'000 + qint64(st.st_mtim.tv_nsec) };
    }
    friend bool operator==(const FileMark&, const FileMark&) = default;
};

} // namespace platform
