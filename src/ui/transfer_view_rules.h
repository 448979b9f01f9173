#pragma once

#include "model/file_entry.h"
#include "model/incoming_transfer.h"
#include "model/index_set.h"
#include "model/outgoing_transfer.h"
#include "model/readout.h"
#include "net/port_mapper.h"
#include "ui/look.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <set>
#include <vector>

// What the views of one received and one sent transfer show, and what their
// sender card, file table and forward menu say, decided from the records
// alone. Widget-free; the views draw these.

// One labelled line: a symbol (none when empty) and a text in a tone.
struct ViewLine {
    QString symbol;
    QString text;
    Look::Tone tone = Look::Tone::primary;
    bool headline = false;
    bool semibold = false;
    friend bool operator==(const ViewLine&, const ViewLine&) = default;
};

namespace SenderCardRules {

struct Input {
    QString fromName;
    std::optional<QString> company;
    std::optional<QString> email;
    QString project;
    std::optional<QString> details;
    qint64 files = 0;
    qint64 bytes = 0;
    bool incoming = false;
    friend bool operator==(const Input&, const Input&) = default;
};

// "Untitled" for an empty project.
QString title(const Input& in);
// "To …" / "Link only" for a sent transfer; "From name, company" for a received one.
QString whoLine(const Input& in);
// The received package's sender address, shown beside the who line.
std::optional<QString> whoDetail(const Input& in);
QString whoSymbol(const Input& in);
// "3 files, 12.4 MB"; no size for 0 bytes.
QString countLine(const Input& in);
// The heading of the message block; empty when there is no message.
QString messageHeading(const Input& in);
QString logoHelp(const Input& in);
QString trashHelp(bool incoming);

} // namespace SenderCardRules

namespace FileTableRules {

QString title(bool choosing);
// "2 of 3, 4 MB": wanted files of all, and their size.
QString wantedLine(const std::vector<FileEntry>& files, const std::set<qint64>& skip);
// "Untick All" while nothing is unticked, "Tick All" otherwise.
QString toggleTitle(const std::set<qint64>& skip);
// The set after the toggle button.
std::set<qint64> toggled(const std::vector<FileEntry>& files, const std::set<qint64>& skip);
// The height of one file's row.
inline constexpr int rowHeight = 26;
// A row a file plus 8, within 60 and 320.
int listHeight(qsizetype files);

enum class Mark { tickBox, skipped, done, pending };
Mark mark(const FileEntry& file, const IndexSet& done, const std::set<qint64>& skip, bool choosing);
// The path is struck through for a skipped file once choosing ended.
bool struckThrough(const FileEntry& file, const std::set<qint64>& skip, bool choosing);

} // namespace FileTableRules

namespace ForwardMenuRules {

enum class Item { push, email, message, copy };
struct Entry {
    Item item;
    QString title;
    QString symbol;
    friend bool operator==(const Entry&, const Entry&) = default;
};
std::vector<Entry> items(bool canPush);
QString label();
QString help();

} // namespace ForwardMenuRules

namespace IncomingViewRules {

// The state part of the status block.
struct StatePart {
    enum class Kind { none, connecting, label, progress, paused };
    Kind kind = Kind::none;
    // The connecting text, or the label.
    ViewLine line;
    // The sentence under the label, wrapping; empty for none.
    QString sentence;
    // The paused bar under the yellow label.
    bool pausedBar = false;
    friend bool operator==(const StatePart&, const StatePart&) = default;
};

// The progress group of a receiving or done transfer.
struct Progress {
    double fraction = 0;
    qint64 wanted = 0;
    bool stallWarning = false;
    std::optional<ViewLine> cloudLine;
    QString detail;
    std::optional<QString> readout;
    std::optional<ViewLine> doneLine;
    friend bool operator==(const Progress&, const Progress&) = default;
};

struct Status {
    StatePart state;
    std::optional<Progress> progress;
    std::optional<ViewLine> note;
    std::optional<QString> saving;
    friend bool operator==(const Status&, const Status&) = default;
};

// `now` is in seconds since 1970, for the expiry of a cloud copy.
Status status(const IncomingTransfer& t, const std::optional<Readout>& readout, bool stalled, double now);
QString reachingText(const IncomingTransfer& t, double now);
std::optional<ViewLine> cameIn(const IncomingTransfer& t);

// The accept card instead of the actions row.
bool showsAcceptCard(const IncomingTransfer& t);
// Accept is disabled while every file of a known list is unticked.
bool acceptEnabled(const IncomingTransfer& t, const std::set<qint64>& skip);
// Accept asks for a folder first: asked for in the settings, and the folder
// was not changed from the default.
bool acceptAsksFolder(bool askWhere, const QString& saveIn, const QString& receiveFolder);

struct Actions {
    bool showInFolder = false;
    bool pause = false;
    bool resume = false;
    bool tryAgain = false;
    bool canPush = false;
    friend bool operator==(const Actions&, const Actions&) = default;
};
Actions actions(const IncomingTransfer& t);

// The file table: ticking while the package waits for acceptance.
bool choosingFiles(const IncomingTransfer& t);

} // namespace IncomingViewRules

namespace OutgoingViewRules {

// The part of the copy that makes the sharing card and the waiting line go.
bool copyUnderWay(const OutgoingTransfer& t);
bool showsSharingCard(const OutgoingTransfer& t);
// "Pause Sending" / "Resume Sending" under the code; none once done.
std::optional<ViewLine> pauseButton(const OutgoingTransfer& t);
QString sharingHint();
// The text after "To " on the sender card; none for a link only.
std::optional<QString> recipientLine(const OutgoingTransfer& t);

struct Progress {
    double fraction = 0;
    qint64 total = 0;
    bool stallWarning = false;
    QString detail;
    std::optional<QString> readout;
    std::optional<ViewLine> delivered;
};

struct Status {
    std::optional<ViewLine> line;
    std::optional<Progress> progress;
    std::optional<ViewLine> notice;
    std::optional<ViewLine> reachability;
};

// `shortStatus` is the transfer's one-line status; `served` says whether it
// is the transfer the sending engine serves now, with its readout.
Status status(const OutgoingTransfer& t, const QString& shortStatus, bool stalled, bool served,
    const std::optional<Readout>& readout, PortMapper::Reachability reachability, const QString& advice);
QString reachabilityTitle(PortMapper::Reachability reachability);

// The cloud card of a transfer that has a cloud copy.
struct CloudCard {
    // While the copy uploads.
    struct Upload {
        ViewLine headline;
        double value = 0;
        // The copy stopped with a problem.
        bool stalled = false;
        // "12 MB of 40 MB".
        QString bytes;
        // Percentage, speed and time left, while a speed is known.
        std::optional<QString> speed;
        bool tryAgain = false;
        friend bool operator==(const Upload&, const Upload&) = default;
    };
    // The deleted or uploaded copy; none while it uploads.
    std::optional<ViewLine> line;
    // "Delete from " + provider beside a copy uploaded to the user's own cloud.
    std::optional<QString> deleteTitle;
    // None for a copy under way of a cancelled transfer.
    std::optional<Upload> upload;
    std::optional<QString> problem;
    friend bool operator==(const CloudCard&, const CloudCard&) = default;
};
// None without a cloud copy. `keepDays` as stored (below 1 reads as 15);
// `speed` in bytes per second, when one is known.
std::optional<CloudCard> cloudCard(const OutgoingTransfer& t, int keepDays, std::optional<double> speed);

// Asked before a copy is deleted from the user's own cloud: a deleted copy
// comes back only by uploading everything again.
struct Question {
    QString message;
    QString informative;
    QString button;
};
Question deleteCopyQuestion(const OutgoingTransfer& t);

} // namespace OutgoingViewRules
