// An update archive as the unpacker meets it (after its signature held, so
// this is defence in depth): the input is the archive as read from the file,
// a tar stream plain or gzip-compressed, read through libarchive. Whatever it
// holds, nothing may appear outside the work folder and no link may lead out.
#include "fuzz_support.h"
#include "platform/archive.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir sandbox;
    const QString work = sandbox.filePath(QStringLiteral("work"));
    QDir(work).removeRecursively();
    QDir().mkpath(work);

    size_t at = 0;
    const platform::Archive::Reader read = [&](char* out, long long want) -> long long {
        const size_t n = std::min(size - at, size_t(want));
        std::memcpy(out, data + at, n);
        at += n;
        return (long long)n;
    };
    platform::Archive::unpack(read, work);

    // The sandbox holds the work folder and nothing else.
    FUZZ_CHECK(QDir(sandbox.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System)
        == QStringList { QStringLiteral("work") });
    const QString root = QFileInfo(work).canonicalFilePath();
    QDirIterator it(
        work, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        if (!info.isSymLink())
            continue;
        const QString target = info.canonicalFilePath();
        FUZZ_CHECK(target.isEmpty() || target == root || target.startsWith(root + u'/'));
    }
    return 0;
}
