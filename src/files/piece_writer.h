#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QUuid>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The partial files of one receiving transfer. Pieces go straight to their
// offsets in "<final path>.kspart" files, so a transfer resumes after any
// interruption and several links write at once.
//
// Created on the main thread when receiving begins and shared with link
// threads through the engine's WriterTable. Link threads call write(); the
// main thread opens files, mirrors the outstanding requests (expect/forget)
// and closes; prepareFile() and moveFile() run on workers.
//
// Locking: `lock_` guards the table of open files and the outstanding
// requests and is held only for map work, never across disk I/O. Each open
// file carries its own reader-writer lock: a write holds it shared for the
// pwrite, finishing a file holds it exclusively, so a descriptor is never
// closed under a running write. closeAll() only lets go of the files; the
// last holder (possibly a write still running) closes the descriptor.
//
// Names are opened below the transfer's folder one component at a time with
// O_NOFOLLOW, so a symbolic link already in the folder is never followed.
class PieceWriter {
public:
    // One file of the transfer, in manifest order (the position is the file
    // number pieces carry).
    struct File {
        QString path; // relative, already checked by TransferPaths::problem
        qint64 size = 0;
    };

    enum class WriteResult {
        written, // every byte is at its offset
        failed, // a requested piece that could not be written (disk full, file closed)
        refused, // not requested, or not a piece of that file and length: nothing touched
    };

    struct Finished {
        bool ok = false;
        QString name; // the final name in its folder (numbered when the plain one was taken)
        QString error; // the platform's reason when not ok
        bool dataLost = false; // the partial file is gone or its data did not reach the disk
        bool taken = false; // moveFile: something took the name after it was picked
    };

    // What an earlier run left of one file.
    struct Leftover {
        bool known = false; // false when the folder could not be looked at
        bool partial = false; // its partial file is there
        qint64 finalSize = -1; // size of the regular file under the asked name; -1 when none
    };

    PieceWriter(QString folder, qint64 pieceSize, std::vector<File> files);
    ~PieceWriter();
    PieceWriter(const PieceWriter&) = delete;
    PieceWriter& operator=(const PieceWriter&) = delete;

    static qint64 pieceCount(qint64 size, qint64 pieceSize);
    // Opens the folder `parts` names below the folder open as `root`, one part
    // at a time with O_NOFOLLOW, so a symbolic link on the way is never
    // followed; missing folders are made when `create` is set. A new
    // descriptor for the caller to close, or -1 with errno's value in
    // *errorCode. Any thread.
    static int openBelow(int root, const QStringList& parts, bool create, int* errorCode);
    // The length piece `index` of a file of `size` must have; -1 when there is no such piece.
    static qint64 pieceLength(qint64 size, qint64 pieceSize, qint64 index);

    qint64 pieceSize() const { return pieceSize_; }
    qint64 fileCount() const { return qint64(files_.size()); }

    // Main thread. Makes sure the partial file of file number `file` is open,
    // creating its folders and the file (never truncating). False with the
    // platform's reason in *error when it can't, and for a file being
    // finished or finished: its partial file is never made again beside it.
    bool open(qint64 file, QString* error = nullptr);
    // Worker thread. Opens, in order, the partial files of files the main
    // thread is about to ask for, so its open() finds them open instead of
    // creating each file itself. A file that can't be opened is skipped (the
    // main thread's own open reports it), and so is one whose finishing has
    // begun meanwhile; nothing is created once closeAll() has run.
    void openAhead(const std::vector<qint64>& files);
    // Tests: runs on the opening thread just before a partial file is
    // opened or created, with its file number.
    std::function<void(qint64 file)> beforeCreate;

    // Main thread. Creates the empty file `file` at its final location, or
    // under a numbered name when something is already there: never overwrites.
    std::optional<QString> createEmpty(qint64 file);

    // Main thread. The outstanding requests, mirrored so link threads write
    // only pieces that were asked for.
    void expect(qint64 file, qint64 index);
    void forget(qint64 file, qint64 index);

    // Link threads. Writes one piece at its offset when it is outstanding and
    // has exactly the length its index must have; a written piece stops
    // being outstanding, so a second copy is refused.
    WriteResult write(qint64 file, qint64 index, const QByteArray& data);

    // Finishing a file takes two steps so that the name can be recorded
    // between them: a restart then knows which file it renamed.
    //
    // Worker thread. Flushes, checks and closes the partial file of `file`
    // and picks its final name: the plain one, or the first numbered one,
    // where nothing is and that no other file of this writer has picked and
    // not yet taken. From then on the file is not opened again, unless its
    // data is lost (dataLost) and has to be fetched anew.
    Finished prepareFile(qint64 file);
    // Worker thread. The same for several files, results in the order given.
    // A group of at least `groupFlushMin` files on a local file system that
    // reports write-back errors to a whole-system flush has its data made
    // durable by one such flush instead of one per file; when that flush
    // fails, every file of the group counts as lost (its data is fetched
    // again).
    std::vector<Finished> prepareFiles(const std::vector<qint64>& files);
    static constexpr size_t groupFlushMin = 8;
    // Worker thread. Moves the finished partial file of `file` to `name`
    // (from prepareFile) without replacing anything.
    Finished moveFile(qint64 file, const QString& name);
    // Worker thread. The same for several files (file number and name, from
    // prepareFile), with one flush per folder for all the new names in it
    // instead of one per file (one of the whole file system for names in
    // several folders, where group flushes suit it). Results in the order given.
    std::vector<Finished> moveFiles(const std::vector<std::pair<qint64, QString>>& files);

    // Main thread. Whether the partial file of `file` is still there, and the
    // size of a regular file called `name` beside it (a single name; nothing
    // is looked up for another). Never follows a symbolic link.
    Leftover leftover(qint64 file, const QString& name);

    // Main thread. Lets go of every open file without flushing; waits for an
    // openAhead() file being created, and none is created after it.
    void closeAll();

    // The location of a file's partial file (for messages and tests).
    QString partialPath(qint64 file) const;

private:
    struct OpenFile;
    // An open folder, shared by the open files in it.
    struct Folder {
        int fd = -1;
        explicit Folder(int fd)
            : fd(fd)
        {
        }
        Folder(const Folder&) = delete;
        Folder& operator=(const Folder&) = delete;
        ~Folder();
    };
    struct Key {
        qint64 file;
        qint64 index;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const noexcept { return qHashMulti(0, k.file, k.index); }
    };

    int rootFd(QString* error, int* errorCode = nullptr);
    // Opens (creating when asked) the folders of `file` and gives the folder
    // descriptor holding its leaf; -1 with a reason (and its errno) on failure.
    int openParent(qint64 file, bool create, QString* error, int* errorCode = nullptr);
    // Renames the partial file of `file` to `name` inside `dir` (its folder),
    // without replacing anything and without flushing the folder.
    Finished renameIn(int dir, qint64 file, const QString& name);
    // Whether `name` is one the file could be given: its own or a numbered one.
    bool takeable(qint64 file, const QString& name) const;
    // The file's folder within the transfer, as a key of picked_.
    QString pickedFolder(qint64 file) const;
    std::shared_ptr<OpenFile> openPartial(qint64 file, bool create, QString* error);
    // The folder holding `file`, shared with the other files in it that are
    // open: with many small files per folder, walking down to it for each
    // file was most of what opening one cost.
    std::shared_ptr<Folder> openFolder(qint64 file, bool create, QString* error);
    // Picks the final name of a flushed and closed partial file.
    void pickName(qint64 file, const OpenFile& f, Finished& out);
    // Whether one flush of the whole file system may stand for flushes of
    // single files below the folder (decided once).
    bool groupFlushes();

    const QString folder_;
    const qint64 pieceSize_;
    const std::vector<File> files_;

    std::mutex rootLock_;
    int rootFd_ = -1;
    quint64 rootDevice_ = 0; // of rootFd_, once group flushes are decided
    int groupFlushes_ = -1; // under rootLock_: -1 not decided yet, else 0 or 1

    // Held shared while openAhead() creates a file, exclusively to close.
    std::shared_mutex closing_;
    bool closed_ = false;

    std::mutex foldersLock_;
    // By the folder's path below the receiving folder; alive while a file in it is open.
    std::unordered_map<QString, std::weak_ptr<Folder>> folders_;

    // Lets files whose finishing ended with their data lost be opened again.
    void reopenable(const std::vector<qint64>& files, const std::vector<Finished>& out);

    std::mutex lock_;
    std::unordered_map<qint64, std::shared_ptr<OpenFile>> open_;
    // Files whose finishing has begun (and not lost their data since).
    std::unordered_set<qint64> finishing_;
    // Opens under way by file: finishing waits for them, so none creates the
    // partial file again after it was renamed.
    std::unordered_map<qint64, int> creating_;
    std::condition_variable created_;
    std::unordered_set<Key, KeyHash> expected_;
    // Final names picked and not yet taken, as folder path + "/" + name.
    std::unordered_set<QString> picked_;
};

// The engine's table of piece writers by transfer id. Link threads look a
// writer up under `lock_`; the main thread adds and removes writers under it.
// A writer looked up stays alive while the lookup's holder uses it.
class WriterTable {
public:
    std::shared_ptr<PieceWriter> find(const QUuid& id) const;
    void put(const QUuid& id, std::shared_ptr<PieceWriter> writer);
    void remove(const QUuid& id);

private:
    mutable std::mutex lock_;
    QHash<QUuid, std::shared_ptr<PieceWriter>> table_;
};
