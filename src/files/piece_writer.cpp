#include "piece_writer.h"

#include "transfer_paths.h"

#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

QString errorText(int err)
{
    char buf[256];
    // The GNU strerror_r: thread-safe, may return a static text instead of buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return QString::fromLocal8Bit(text);
}

void setError(QString* error, int err)
{
    if (error)
        *error = errorText(err);
}

QByteArray encoded(const QString& name)
{
    return QFile::encodeName(name);
}

} // namespace

struct PieceWriter::OpenFile {
    std::shared_mutex use; // shared while a piece is written, exclusive while finishing
    // One pwrite at a time per file: the file system serialises writes to
    // one file anyway, and link threads wait asleep here instead of
    // spinning on its inode lock. Different files still write in parallel.
    std::mutex writing;
    int fd = -1;
    std::shared_ptr<Folder> dir; // holding the partial file, for picking the final name
    QString leaf; // the final name, without the partial suffix

    ~OpenFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

PieceWriter::Folder::~Folder()
{
    if (fd >= 0)
        ::close(fd);
}

PieceWriter::PieceWriter(QString folder, qint64 pieceSize, std::vector<File> files)
    : folder_(std::move(folder))
    , pieceSize_(pieceSize)
    , files_(std::move(files))
{
}

PieceWriter::~PieceWriter()
{
    if (rootFd_ >= 0)
        ::close(rootFd_);
}

qint64 PieceWriter::pieceCount(qint64 size, qint64 pieceSize)
{
    if (size <= 0 || pieceSize <= 0)
        return 0;
    return size / pieceSize + (size % pieceSize ? 1 : 0);
}

qint64 PieceWriter::pieceLength(qint64 size, qint64 pieceSize, qint64 index)
{
    if (index < 0 || index >= pieceCount(size, pieceSize))
        return -1;
    const qint64 start = index * pieceSize; // index < count keeps this inside size
    return std::min(pieceSize, size - start);
}

int PieceWriter::rootFd(QString* error, int* errorCode)
{
    std::lock_guard guard(rootLock_);
    if (rootFd_ < 0) {
        QString path = folder_;
        while (path.size() > 1 && path.endsWith(u'/'))
            path.chop(1);
        rootFd_ = ::open(encoded(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (rootFd_ < 0) {
            if (errorCode)
                *errorCode = errno;
            setError(error, errno);
        }
    }
    return rootFd_;
}

int PieceWriter::openParent(qint64 file, bool create, QString* error, int* errorCode)
{
    int ignored = 0;
    int& code = errorCode ? *errorCode : ignored;
    const int root = rootFd(error, &code);
    if (root < 0)
        return -1;
    QStringList parts = TransferPaths::components(files_[size_t(file)].path);
    parts.removeLast();
    const int dir = openBelow(root, parts, create, &code);
    if (dir < 0)
        setError(error, code);
    return dir;
}

int PieceWriter::openBelow(int root, const QStringList& parts, bool create, int* errorCode)
{
    int ignored = 0;
    int& code = errorCode ? *errorCode : ignored;
    int dir = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (dir < 0) {
        code = errno;
        return -1;
    }
    for (const QString& part : parts) {
        const QByteArray name = encoded(part);
        if (create && ::mkdirat(dir, name.constData(), 0755) != 0 && errno != EEXIST) {
            code = errno;
            ::close(dir);
            return -1;
        }
        const int next = ::openat(dir, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        ::close(dir);
        if (next < 0) {
            code = err;
            return -1;
        }
        dir = next;
    }
    return dir;
}

std::shared_ptr<PieceWriter::Folder> PieceWriter::openFolder(qint64 file, bool create, QString* error)
{
    QStringList parts = TransferPaths::components(files_[size_t(file)].path);
    parts.removeLast();
    const QString key = parts.join(u'/');
    std::shared_ptr<Folder> folder;
    {
        std::lock_guard guard(foldersLock_);
        if (const auto it = folders_.find(key); it != folders_.end())
            folder = it->second.lock();
    }
    // Only while its path still leads to it: a folder moved or removed
    // meanwhile takes no new files, which would never be found under their
    // names; the path is walked (and made) again.
    if (folder) {
        if (key.isEmpty())
            return folder;
        const int root = rootFd(error);
        struct stat held;
        struct stat there;
        if (root >= 0 && ::fstat(folder->fd, &held) == 0
            && ::fstatat(root, encoded(key).constData(), &there, AT_SYMLINK_NOFOLLOW) == 0
            && held.st_ino == there.st_ino && held.st_dev == there.st_dev)
            return folder;
    }
    const int fd = openParent(file, create, error);
    if (fd < 0)
        return nullptr;
    folder = std::make_shared<Folder>(fd);
    std::lock_guard guard(foldersLock_);
    folders_[key] = folder;
    if (folders_.size() > 1024)
        std::erase_if(folders_, [](const auto& entry) { return entry.second.expired(); });
    return folder;
}

std::shared_ptr<PieceWriter::OpenFile> PieceWriter::openPartial(qint64 file, bool create, QString* error)
{
    auto f = std::make_shared<OpenFile>();
    f->dir = openFolder(file, create, error);
    if (!f->dir)
        return nullptr;
    f->leaf = TransferPaths::components(files_[size_t(file)].path).last();
    const QByteArray partial = encoded(f->leaf + TransferPaths::partialSuffix);
    // O_NONBLOCK keeps a FIFO planted under this name from blocking the open;
    // it changes nothing for the regular file wanted here.
    const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0);
    f->fd = ::openat(f->dir->fd, partial.constData(), flags, 0644);
    if (f->fd < 0) {
        setError(error, errno);
        return nullptr;
    }
    struct stat st;
    if (::fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        setError(error, EINVAL);
        return nullptr;
    }
    return f;
}

bool PieceWriter::open(qint64 file, QString* error)
{
    if (file < 0 || file >= fileCount())
        return false;
    {
        std::lock_guard guard(lock_);
        if (finishing_.count(file)) {
            // An open-ahead that ran late, or a piece asked after the file
            // was complete: creating the partial file now would leave an
            // empty one beside the finished file.
            if (error)
                *error = QStringLiteral("the file is finished already");
            return false;
        }
        if (open_.count(file))
            return true;
        ++creating_[file];
    }
    if (beforeCreate)
        beforeCreate(file);
    auto f = openPartial(file, true, error);
    std::lock_guard guard(lock_);
    if (--creating_[file] == 0)
        creating_.erase(file);
    created_.notify_all();
    if (!f)
        return false;
    open_.emplace(file, std::move(f)); // a file opened meanwhile stays; this one closes
    return true;
}

std::optional<QString> PieceWriter::createEmpty(qint64 file)
{
    if (file < 0 || file >= fileCount())
        return QStringLiteral("no such file");
    QString error;
    const int dir = openParent(file, true, &error);
    if (dir < 0)
        return error;
    const QString leaf = TransferPaths::components(files_[size_t(file)].path).last();
    std::optional<QString> result = errorText(EEXIST);
    for (int n = 1; n <= 9999; ++n) {
        const QByteArray name = encoded(n == 1 ? leaf : TransferPaths::numbered(leaf, n));
        const int fd = ::openat(dir, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            result.reset();
            break;
        }
        if (errno != EEXIST) {
            result = errorText(errno);
            break;
        }
    }
    ::close(dir);
    return result;
}

void PieceWriter::expect(qint64 file, qint64 index)
{
    std::lock_guard guard(lock_);
    expected_.insert(Key { file, index });
}

void PieceWriter::forget(qint64 file, qint64 index)
{
    std::lock_guard guard(lock_);
    expected_.erase(Key { file, index });
}

PieceWriter::WriteResult PieceWriter::write(qint64 file, qint64 index, const QByteArray& data)
{
    if (file < 0 || file >= fileCount())
        return WriteResult::refused;
    const qint64 length = pieceLength(files_[size_t(file)].size, pieceSize_, index);
    if (length < 0 || length != data.size())
        return WriteResult::refused;
    std::shared_ptr<OpenFile> f;
    {
        std::lock_guard guard(lock_);
        if (expected_.erase(Key { file, index }) == 0)
            return WriteResult::refused;
        const auto it = open_.find(file);
        if (it != open_.end())
            f = it->second;
    }
    if (!f)
        return WriteResult::failed;
    std::shared_lock use(f->use);
    if (f->fd < 0)
        return WriteResult::failed;
    const char* p = data.constData();
    qint64 left = data.size();
    const off_t start = off_t(index * pieceSize_);
    off_t offset = start;
    {
        std::lock_guard one(f->writing);
        while (left > 0) {
            const ssize_t n = ::pwrite(f->fd, p, size_t(left), offset);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return WriteResult::failed;
            p += n;
            left -= n;
            offset += n;
        }
    }
    // Start putting the piece on the disk now, while later pieces are still
    // on their way, so the fsync that finishes the file has only the last few
    // left rather than the whole file. Only a hint: the fsync still decides.
    ::sync_file_range(f->fd, start, off_t(data.size()), SYNC_FILE_RANGE_WRITE);
    return WriteResult::written;
}

PieceWriter::Finished PieceWriter::prepareFile(qint64 file)
{
    return prepareFiles({ file }).front();
}

std::vector<PieceWriter::Finished> PieceWriter::prepareFiles(const std::vector<qint64>& files)
{
    std::vector<Finished> out(files.size());
    struct Held {
        size_t at = 0;
        std::shared_ptr<OpenFile> file;
        std::unique_lock<std::shared_mutex> use;
        dev_t device = 0;
    };
    std::vector<Held> held;
    held.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        const qint64 file = files[i];
        if (file < 0 || file >= fileCount()) {
            out[i].error = QStringLiteral("no such file");
            continue;
        }
        std::shared_ptr<OpenFile> f;
        {
            std::unique_lock guard(lock_);
            finishing_.insert(file);
            // An open already under way ends first: what it opened is taken
            // here, and none opens the file after it.
            created_.wait(guard, [&] { return !creating_.count(file); });
            const auto it = open_.find(file);
            if (it != open_.end()) {
                f = it->second;
                open_.erase(it);
            }
        }
        if (!f) {
            // Complete from an earlier run, or picked again after its name was
            // taken: the partial file is not open in this run.
            f = openPartial(file, false, &out[i].error);
            if (!f) {
                out[i].dataLost = true;
                continue;
            }
        }
        std::unique_lock use(f->use); // waits for writes still running on this file
        const qint64 size = files_[size_t(file)].size;
        struct stat st;
        if (::fstat(f->fd, &st) != 0) {
            out[i].error = errorText(errno);
            out[i].dataLost = true;
            continue;
        }
        if (st.st_size < size) {
            out[i].error = QStringLiteral("the partial file is shorter than the file");
            out[i].dataLost = true;
            continue;
        }
        // Cut before the flush, so the cut is durable with the data.
        if (st.st_size > size && ::ftruncate(f->fd, off_t(size)) != 0) {
            out[i].error = errorText(errno);
            continue;
        }
        held.push_back(Held { i, std::move(f), std::move(use), st.st_dev });
    }
    if (held.empty()) {
        reopenable(files, out);
        return out;
    }

    // The data of every file must be on the disk before its name is picked
    // (and then recorded and taken). One flush of the file system costs one
    // journal commit however many files it covers, where a flush per file
    // costs one each.
    bool flushedAll = false;
    if (held.size() >= groupFlushMin && groupFlushes()) {
        if (::syncfs(rootFd_) != 0) {
            const QString error = errorText(errno);
            for (const Held& h : held) {
                out[h.at].error = error;
                out[h.at].dataLost = true;
            }
            reopenable(files, out);
            return out;
        }
        flushedAll = true;
    }
    // A file on another file system than the receiving folder's (a volume
    // mounted below it) is not covered by that flush.
    std::erase_if(held, [&](const Held& h) {
        if ((flushedAll && quint64(h.device) == rootDevice_) || ::fsync(h.file->fd) == 0)
            return false;
        out[h.at].error = errorText(errno);
        out[h.at].dataLost = true;
        return true;
    });
    for (Held& h : held) {
        ::close(h.file->fd);
        h.file->fd = -1;
        pickName(files[h.at], *h.file, out[h.at]);
    }
    reopenable(files, out);
    return out;
}

void PieceWriter::reopenable(const std::vector<qint64>& files, const std::vector<Finished>& out)
{
    std::lock_guard guard(lock_);
    for (size_t i = 0; i < files.size(); ++i) {
        if (out[i].dataLost)
            finishing_.erase(files[i]);
    }
}

void PieceWriter::pickName(qint64 file, const OpenFile& f, Finished& out)
{
    const QString folder = pickedFolder(file);
    for (int n = 1; n <= 9999; ++n) {
        const QString name = n == 1 ? f.leaf : TransferPaths::numbered(f.leaf, n);
        struct stat there;
        if (::fstatat(f.dir->fd, encoded(name).constData(), &there, AT_SYMLINK_NOFOLLOW) == 0)
            continue;
        if (errno != ENOENT) {
            out.error = errorText(errno);
            return;
        }
        std::lock_guard guard(lock_);
        if (!picked_.insert(folder + name).second)
            continue; // another file of this transfer is about to take it
        out.ok = true;
        out.name = name;
        return;
    }
    out.error = errorText(EEXIST);
}

bool PieceWriter::groupFlushes()
{
    std::lock_guard guard(rootLock_);
    if (groupFlushes_ >= 0)
        return groupFlushes_ == 1;
    groupFlushes_ = 0;
    // Before 5.8 a whole-system flush did not report write-back errors.
    struct utsname un;
    int major = 0;
    int minor = 0;
    if (::uname(&un) != 0 || std::sscanf(un.release, "%d.%d", &major, &minor) != 2
        || std::pair(major, minor) < std::pair(5, 8))
        return false;
    // Local file systems only: on a network or user-space file system a flush
    // of one file is what reaches the server.
    struct statfs fs;
    struct stat root;
    if (rootFd_ < 0 || ::fstatfs(rootFd_, &fs) != 0 || ::fstat(rootFd_, &root) != 0)
        return false;
    rootDevice_ = quint64(root.st_dev);
    constexpr long ext4 = 0xEF53;
    constexpr long xfs = 0x58465342;
    constexpr long btrfs = 0x9123683E;
    const long type = long(fs.f_type);
    groupFlushes_ = type == ext4 || type == xfs || type == btrfs ? 1 : 0;
    return groupFlushes_ == 1;
}

PieceWriter::Finished PieceWriter::moveFile(qint64 file, const QString& name)
{
    return moveFiles({ { file, name } }).front();
}

std::vector<PieceWriter::Finished> PieceWriter::moveFiles(const std::vector<std::pair<qint64, QString>>& files)
{
    std::vector<Finished> out(files.size());
    // The files of each folder together: their new names are made durable
    // by one flush of the folder once all of them are in it.
    std::map<QString, std::vector<size_t>> byFolder;
    for (size_t i = 0; i < files.size(); ++i) {
        const auto& [file, name] = files[i];
        if (file < 0 || file >= fileCount() || !takeable(file, name)) {
            out[i].error = QStringLiteral("no such file");
            continue;
        }
        byFolder[pickedFolder(file)].push_back(i);
    }
    // New names in several folders: one flush of the file system makes all
    // of them durable, where each folder would cost a flush of its own.
    const bool oneFlush = byFolder.size() > 1 && groupFlushes();
    bool movedAny = false;
    for (const auto& [folder, members] : byFolder) {
        QString error;
        const int dir = openParent(files[members.front()].first, false, &error);
        bool moved = false;
        for (const size_t i : members) {
            const auto& [file, name] = files[i];
            if (dir < 0) {
                out[i].error = error;
            } else {
                out[i] = renameIn(dir, file, name);
                moved = moved || out[i].ok;
            }
            std::lock_guard guard(lock_);
            picked_.erase(folder + name);
        }
        if (dir >= 0) {
            // The data is on disk already; make the new names durable too.
            if (moved && !oneFlush)
                ::fsync(dir);
            ::close(dir);
        }
        movedAny = movedAny || moved;
    }
    if (oneFlush && movedAny)
        ::syncfs(rootFd_);
    std::vector<qint64> numbers;
    numbers.reserve(files.size());
    for (const auto& [file, name] : files)
        numbers.push_back(file);
    reopenable(numbers, out);
    return out;
}

PieceWriter::Finished PieceWriter::renameIn(int dir, qint64 file, const QString& name)
{
    Finished out;
    const QString leaf = TransferPaths::components(files_[size_t(file)].path).last();
    const QByteArray partial = encoded(leaf + TransferPaths::partialSuffix);
    const QByteArray target = encoded(name);
    int rc = ::renameat2(dir, partial.constData(), dir, target.constData(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without no-replace renames: check, then rename.
        struct stat there;
        if (::fstatat(dir, target.constData(), &there, AT_SYMLINK_NOFOLLOW) == 0)
            errno = EEXIST;
        else
            rc = ::renameat(dir, partial.constData(), dir, target.constData());
    }
    const int err = errno;
    if (rc == 0) {
        out.ok = true;
        out.name = name;
    } else {
        out.error = errorText(err);
        out.taken = err == EEXIST || err == ENOTEMPTY;
        out.dataLost = err == ENOENT;
    }
    return out;
}

PieceWriter::Leftover PieceWriter::leftover(qint64 file, const QString& name)
{
    Leftover out;
    if (file < 0 || file >= fileCount())
        return out;
    QString error;
    int err = 0;
    const int dir = openParent(file, false, &error, &err);
    if (dir < 0) {
        // A folder that is not there holds nothing either.
        out.known = err == ENOENT;
        return out;
    }
    const QString leaf = TransferPaths::components(files_[size_t(file)].path).last();
    struct stat st;
    if (::fstatat(dir, encoded(leaf + TransferPaths::partialSuffix).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        out.partial = true;
    } else if (errno != ENOENT) {
        ::close(dir);
        return out;
    }
    out.known = true;
    if (takeable(file, name) && ::fstatat(dir, encoded(name).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISREG(st.st_mode))
        out.finalSize = st.st_size;
    ::close(dir);
    return out;
}

bool PieceWriter::takeable(qint64 file, const QString& name) const
{
    const QString leaf = TransferPaths::components(files_[size_t(file)].path).last();
    if (name == leaf)
        return true;
    for (int n = 2; n <= 9999; ++n) {
        if (name == TransferPaths::numbered(leaf, n))
            return true;
    }
    return false;
}

QString PieceWriter::pickedFolder(qint64 file) const
{
    QStringList parts = TransferPaths::components(files_[size_t(file)].path);
    parts.removeLast();
    return parts.join(u'/') + u'/';
}

void PieceWriter::openAhead(const std::vector<qint64>& files)
{
    for (const qint64 file : files) {
        std::shared_lock open(closing_);
        if (closed_)
            return;
        this->open(file);
    }
}

void PieceWriter::closeAll()
{
    {
        std::unique_lock close(closing_);
        closed_ = true;
    }
    std::unordered_map<qint64, std::shared_ptr<OpenFile>> dropped;
    {
        std::lock_guard guard(lock_);
        dropped.swap(open_);
        expected_.clear();
    }
    // Descriptors close here, or when the last running write lets go.
}

QString PieceWriter::partialPath(qint64 file) const
{
    if (file < 0 || file >= fileCount())
        return {};
    return TransferPaths::finalPath(folder_, files_[size_t(file)].path) + TransferPaths::partialSuffix;
}

std::shared_ptr<PieceWriter> WriterTable::find(const QUuid& id) const
{
    std::lock_guard guard(lock_);
    return table_.value(id);
}

void WriterTable::put(const QUuid& id, std::shared_ptr<PieceWriter> writer)
{
    std::shared_ptr<PieceWriter> old;
    std::lock_guard guard(lock_);
    old = std::exchange(table_[id], std::move(writer));
}

void WriterTable::remove(const QUuid& id)
{
    std::shared_ptr<PieceWriter> old;
    std::lock_guard guard(lock_);
    old = table_.take(id);
}
