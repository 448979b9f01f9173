#pragma once

#include <QByteArray>
#include <QHashFunctions>
#include <QJsonObject>
#include <QString>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// One file of a transfer: its number within the transfer, its path relative to
// the transfer ("/"-joined) and its length. Both transfer records and the
// manifest message carry it; requests and pieces name the file by `index`.
struct FileEntry {
    qint64 index = 0;
    QString path;
    qint64 size = 0;

    QJsonObject toJson() const;
    static std::optional<FileEntry> fromJson(const QJsonObject& o);

    friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

size_t qHash(const FileEntry& e, size_t seed = 0) noexcept;

template <> struct std::hash<FileEntry> {
    size_t operator()(const FileEntry& e) const noexcept { return qHash(e); }
};

// A transfer's list of files, set once from its manifest and never changed
// in place. Copies share it, so copying a record of 100,000 files (for every
// edit and every save) costs a pointer, and its JSON text is made once.
class FileList {
public:
    FileList() = default;
    FileList(std::vector<FileEntry> files); // NOLINT: a list converts implicitly
    FileList(std::initializer_list<FileEntry> files)
        : FileList(std::vector<FileEntry>(files))
    {
    }

    const std::vector<FileEntry>& entries() const { return shared_ ? shared_->entries : none(); }
    operator const std::vector<FileEntry>&() const { return entries(); } // NOLINT
    size_t size() const { return entries().size(); }
    bool empty() const { return entries().empty(); }
    const FileEntry& operator[](size_t i) const { return entries()[i]; }
    std::vector<FileEntry>::const_iterator begin() const { return entries().begin(); }
    std::vector<FileEntry>::const_iterator end() const { return entries().end(); }

    // Appends to a list of its own (other copies keep theirs); the only holder
    // of a list appends without copying it.
    void push_back(FileEntry entry);
    void clear() { shared_.reset(); }
    void resize(size_t n);

    // The list as compact JSON text, an array of FileEntry::toJson() objects;
    // made on first use, on whichever thread asks first.
    const QByteArray& json() const;

    friend bool operator==(const FileList& a, const FileList& b)
    {
        return a.shared_ == b.shared_ || a.entries() == b.entries();
    }
    friend bool operator==(const FileList& a, const std::vector<FileEntry>& b) { return a.entries() == b; }

private:
    struct Shared {
        std::vector<FileEntry> entries;
        mutable std::once_flag encoded;
        mutable QByteArray json;
    };
    static const std::vector<FileEntry>& none();
    std::vector<FileEntry> take();
    std::shared_ptr<const Shared> shared_;
};
