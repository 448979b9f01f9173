/*
 * Turns transfer records into the texts, symbols, tones and switches that the views draw, without
 * touching a widget or changing a record. The functions keep no state: the clock, transfer speed,
 * stall flag and unticked files come in as arguments, so equal input gives equal output. Both
 * status functions first switch on the transfer's state and then add the lines that cut across
 * states, such as notes and warnings. Smaller predicates like copyUnderWay are shared between
 * functions so that parts of a view agree on what to show.
 */
#include "transfer_view_rules.h"

#include "app/transfer_texts.h"
#include "model/cloud_provider.h"
#include "model/format.h"
#include "model/link_payload.h"

using Look::Tone;

namespace {

// An unknown raw value gives an empty string, and callers react differently: reachingText falls
// back to "cloud", while status leaves its cloud line out.
QString providerName(const QString& raw)
{
    const auto provider = cloudProviderFromRawValue(raw);
    return provider ? name(*provider) : QString();
}

} // namespace

namespace SenderCardRules {

QString title(const Input& in)
{
    return in.project.isEmpty() ? QStringLiteral("Untitled") : in.project;
}

QString whoLine(const Input& in)
{
    if (!in.incoming)
        return in.email ? QStringLiteral("To ") + *in.email : QStringLiteral("Link only");
    QString line = QStringLiteral("From ") + in.fromName;
    // A company that is present but empty counts as absent, which avoids a dangling comma after
    // the name.
    if (in.company && !in.company->isEmpty())
        line += QStringLiteral(", ") + *in.company;
    return line;
}

// A sent transfer gets no detail because whoLine already contains the address.
std::optional<QString> whoDetail(const Input& in)
{
    if (!in.incoming)
        return std::nullopt;
    return in.email;
}

QString whoSymbol(const Input& in)
{
    return in.incoming ? QStringLiteral("person.crop.circle") : QStringLiteral("envelope");
}

QString countLine(const Input& in)
{
    QString line = TransferTexts::fileCount(in.files);
    if (in.bytes >= 1)
        line += QStringLiteral(", ") + Format::byteCount(in.bytes);
    return line;
}

QString messageHeading(const Input& in)
{
    if (!in.details || in.details->isEmpty())
        return {};
    if (!in.incoming)
        return QStringLiteral("Your message");
    // Addresses the sender by the first word: "Ana Maria Silva" gives "Message from Ana". Skipping
    // empty parts keeps a leading space from yielding an empty word, and a name without any words
    // is used as it stands.
    const QStringList words = in.fromName.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return QStringLiteral("Message from ") + (words.isEmpty() ? in.fromName : words.first());
}

QString logoHelp(const Input& in)
{
    if (!in.incoming)
        return QStringLiteral("Your logo goes with this transfer");
    // The company owns the logo when one is named; otherwise the sender does.
    const QString owner = in.company && !in.company->isEmpty() ? *in.company : in.fromName;
    return owner + QStringLiteral("’s logo");
}

QString trashHelp(bool incoming)
{
    return incoming ? QStringLiteral("Remove from Kestrove (an unfinished download goes to the Trash)")
                    : QStringLiteral("Remove from Kestrove (the link stops working)");
}

} // namespace SenderCardRules

namespace FileTableRules {

QString title(bool choosing)
{
    return choosing ? QStringLiteral("Files to download") : QStringLiteral("Files, in sending order");
}

// Files are matched by their index field, not their position in the vector, so entries in skip
// that match no file change nothing. With three files of 1, 2 and 4 MB and the second skipped, the
// count is 2 of 3 and the size 5 MB.
QString wantedLine(const std::vector<FileEntry>& files, const std::set<qint64>& skip)
{
    qint64 count = 0, bytes = 0;
    for (const FileEntry& f : files) {
        if (skip.count(f.index))
            continue;
        ++count;
        bytes += f.size;
    }
    return QString::number(count) + QStringLiteral(" of ") + QString::number(files.size()) + QStringLiteral(", ")
        + Format::byteCount(bytes);
}

QString toggleTitle(const std::set<qint64>& skip)
{
    return skip.empty() ? QStringLiteral("Untick All") : QStringLiteral("Tick All");
}

// Any unticked file makes the button tick everything, so from a partial choice the first press
// clears the set and the second fills it with every index. The test must stay the same as in
// toggleTitle, or the button would do the opposite of its title.
std::set<qint64> toggled(const std::vector<FileEntry>& files, const std::set<qint64>& skip)
{
    if (!skip.empty())
        return {};
    std::set<qint64> all;
    for (const FileEntry& f : files)
        all.insert(f.index);
    return all;
}

int listHeight(qsizetype files)
{
    // Computed in 64 bits and narrowed only after clamping, so a huge list can't overflow int. One
    // file gives 34, raised to 60; five give 138; twelve give exactly 320, where the height stops
    // growing.
    const qint64 h = rowHeight * qint64(files) + 8;
    return int(std::clamp<qint64>(h, 60, 320));
}

// The order of the tests decides. Choosing shows a tick box whatever the other sets hold, and
// skipped is tested before done, so a skipped file that is also in done still shows as skipped.
Mark mark(const FileEntry& file, const IndexSet& done, const std::set<qint64>& skip, bool choosing)
{
    if (choosing)
        return Mark::tickBox;
    if (skip.count(file.index))
        return Mark::skipped;
    return done.count(file.index) ? Mark::done : Mark::pending;
}

bool struckThrough(const FileEntry& file, const std::set<qint64>& skip, bool choosing)
{
    return !choosing && skip.count(file.index);
}

} // namespace FileTableRules

namespace ForwardMenuRules {

// The order here is the order of the returned entries. Only the push entry depends on the
// argument; the other three are present either way.
std::vector<Entry> items(bool canPush)
{
    std::vector<Entry> out;
    if (canPush)
        out.push_back({ Item::push, QStringLiteral("Push to Someone’s Kestrove…"), QStringLiteral("paperplane") });
    out.push_back({ Item::email, QStringLiteral("Email…"), QStringLiteral("envelope") });
    out.push_back({ Item::message, QStringLiteral("Message…"), QStringLiteral("message") });
    out.push_back({ Item::copy, QStringLiteral("Copy Link"), QStringLiteral("link") });
    return out;
}

QString label()
{
    return QStringLiteral("Forward");
}

QString help()
{
    return QStringLiteral("Send the link to someone else, or copy it again");
}

} // namespace ForwardMenuRules

namespace IncomingViewRules {

using S = IncomingTransfer::State;

QString reachingText(const IncomingTransfer& t, double now)
{
    if (const auto payload = LinkPayload::fromCode(t.code)) {
        // The cloud wording needs a code that decodes, an `o` part whose `x` has not fallen below
        // now, and no recorded cloud failure. If one of these is missing, the text names the
        // sender's computer instead. An unset cloudFailed reads as no failure.
        if (payload->o && payload->o->x >= now && !t.cloudFailed.value_or(false)) {
            QString provider = providerName(payload->o->v);
            if (provider.isEmpty())
                provider = QStringLiteral("cloud");
            return QStringLiteral("Opening the package on ") + t.fromName + QStringLiteral("’s ") + provider
                + QStringLiteral("…");
        }
    }
    return QStringLiteral("Reaching ") + t.fromName + QStringLiteral("’s computer…");
}

// The switch fills the state part, plus the progress group for receiving and done. The note and
// the saving line follow the switch because they apply across several states.
Status status(const IncomingTransfer& t, const std::optional<Readout>& readout, bool stalled, double now)
{
    Status s;
    switch (t.state) {
    case S::connecting:
        s.state.kind = StatePart::Kind::connecting;
        s.state.line = { {}, reachingText(t, now) };
        break;
    case S::waitingForSender:
        s.state.kind = StatePart::Kind::label;
        s.state.line = { QStringLiteral("hourglass"),
            t.accepted ? QStringLiteral("Waiting for Sender Availability")
                       : QStringLiteral("The sender’s computer isn’t reachable right now"),
            Tone::primary, true };
        // A note takes the place of this sentence; it is added after the switch.
        if (!t.note)
            s.state.sentence = QStringLiteral("Kestrove keeps trying and starts by itself as soon as ") + t.fromName
                + QStringLiteral("’s computer is on with Kestrove open.");
        break;
    // A queued transfer shows its note as the label itself, which is why the note step after the
    // switch leaves this state out.
    case S::queued:
        s.state.kind = StatePart::Kind::label;
        s.state.line
            = { QStringLiteral("list.number"), t.note.value_or(QStringLiteral("Starting…")), Tone::primary, true };
        break;
    case S::receiving:
    case S::done: {
        s.state.kind = StatePart::Kind::progress;
        Progress p;
        p.fraction = t.fraction();
        p.wanted = t.wantedBytes();
        // Done shares this branch, so the stall warning, cloud line and readout each test for
        // receiving again; a finished transfer would otherwise still look active.
        p.stallWarning = t.state == S::receiving && stalled;
        if (t.state == S::receiving && t.viaCloud) {
            const QString provider = providerName(*t.viaCloud);
            if (!provider.isEmpty())
                p.cloudLine = ViewLine { QStringLiteral("icloud.and.arrow.down"),
                    QStringLiteral("Downloading from ") + t.fromName + QStringLiteral("’s ") + provider
                        + QStringLiteral(": their computer doesn’t need to be on."),
                    Tone::secondary };
        }
        // Skipped files come off both counts: with 10 files, 3 skipped and 5 in filesDone, the
        // line reads "2 of 7 files".
        const qint64 skipped = t.skipped ? qint64(t.skipped->size()) : 0;
        const qint64 done = qint64(t.filesDone.size()) - skipped;
        const qint64 count = qint64(t.files.size()) - skipped;
        const QString sep = TransferTexts::separator();
        p.detail = Format::percent(p.fraction) + sep + Format::byteCount(t.receivedBytes) + QStringLiteral(" of ")
            + Format::byteCount(p.wanted) + sep + QString::number(done) + QStringLiteral(" of ")
            + QString::number(count) + QStringLiteral(" files");
        if (t.state == S::receiving && readout)
            p.readout = readout->text();
        if (t.state == S::done && t.completed)
            p.doneLine = ViewLine { QStringLiteral("checkmark.circle.fill"),
                QStringLiteral("All files received ") + TransferTexts::date(*t.completed)
                    + QStringLiteral(". “Transfer Info.txt” in the folder lists them."),
                Tone::green };
        s.progress = p;
        break;
    }
    case S::paused:
        s.state.kind = StatePart::Kind::paused;
        s.state.line = { QStringLiteral("pause.circle"), QStringLiteral("Paused"), Tone::yellow, true };
        // No bar without a known size of at least one byte.
        s.state.pausedBar = t.totalBytes >= 1;
        break;
    // These states keep Kind::none and get no progress group, so a note is all that can appear for
    // them.
    case S::needsAccept:
    case S::stopped:
    case S::failed:
        break;
    }
    if (t.note && t.state != S::queued) {
        const bool warn = t.warn.value_or(false);
        s.note = ViewLine { {}, *t.note, warn ? Tone::yellow : Tone::secondary, false, warn };
    }
    // The folder is named only strictly between start and end, so neither 0 nor 1 shows it, and
    // only when a folder is set.
    const double f = t.fraction();
    if (t.state == S::receiving && f > 0 && f < 1 && t.folder)
        s.saving = QStringLiteral("Saving to ") + *t.folder;
    return s;
}

std::optional<ViewLine> cameIn(const IncomingTransfer& t)
{
    if (!t.box)
        return std::nullopt;
    // This one fixed name already reads as a link and is used bare. Any other box is quoted, so
    // "Photos" becomes "receiving link for “Photos”".
    const QString through = *t.box == QStringLiteral("Permanent Receiving Link")
        ? *t.box
        : QStringLiteral("receiving link for “") + *t.box + QStringLiteral("”");
    return ViewLine { QStringLiteral("tray.and.arrow.down"), QStringLiteral("Came in through your ") + through,
        Tone::secondary };
}

// The accepted flag decides, not the needsAccept state alone, so an unaccepted transfer that is
// still connecting or waiting shows the card too. Stopped and failed ones don't.
bool showsAcceptCard(const IncomingTransfer& t)
{
    return !t.accepted && t.state != S::stopped && t.state != S::failed;
}

bool acceptEnabled(const IncomingTransfer& t, const std::set<qint64>& skip)
{
    // With no file list yet there is nothing to untick, so accepting stays possible.
    if (t.files.empty())
        return true;
    // Counts matches in the list instead of using the size of skip, so indexes that belong to no
    // listed file can't disable the button.
    qint64 unticked = 0;
    for (const FileEntry& f : t.files)
        unticked += skip.count(f.index) ? 1 : 0;
    return unticked < qint64(t.files.size());
}

bool acceptAsksFolder(bool askWhere, const QString& saveIn, const QString& receiveFolder)
{
    return askWhere && saveIn == receiveFolder;
}

// Pause, resume and try again exclude one another because they test different states. In
// needsAccept and done none of the three is offered. Showing the folder and pushing depend only on
// their fields, whatever the state.
Actions actions(const IncomingTransfer& t)
{
    Actions a;
    a.showInFolder = t.folder.has_value();
    a.pause
        = t.state == S::receiving || t.state == S::queued || t.state == S::waitingForSender || t.state == S::connecting;
    a.resume = t.state == S::paused;
    a.tryAgain = t.state == S::stopped || t.state == S::failed;
    a.canPush = t.linkID.has_value();
    return a;
}

// Narrower than showsAcceptCard: ticking needs the needsAccept state itself.
bool choosingFiles(const IncomingTransfer& t)
{
    return !t.accepted && t.state == S::needsAccept;
}

} // namespace IncomingViewRules

namespace OutgoingViewRules {

using S = OutgoingTransfer::State;

bool copyUnderWay(const OutgoingTransfer& t)
{
    if (!t.cloud)
        return false;
    // A copy is complete only with both an upload time and a manifest. A problem doesn't end the
    // upload here, so a stalled copy still counts as under way, while a deleted one doesn't. The
    // transfer's own state plays no part.
    const bool complete = t.cloud->uploadedAt && t.cloud->manifest;
    return !complete && !t.cloud->deleted.value_or(false);
}

bool showsSharingCard(const OutgoingTransfer& t)
{
    return t.state != S::cancelled && !copyUnderWay(t);
}

// An unset paused flag reads as running and offers the pause button.
std::optional<ViewLine> pauseButton(const OutgoingTransfer& t)
{
    if (t.state == S::done)
        return std::nullopt;
    if (t.paused.value_or(false))
        return ViewLine { QStringLiteral("play.fill"), QStringLiteral("Resume Sending") };
    return ViewLine { QStringLiteral("pause.fill"), QStringLiteral("Pause Sending") };
}

QString sharingHint()
{
    return QStringLiteral("Keep Kestrove open on this computer until they’ve received everything. If your computer "
                          "is off, they’ll see “Waiting for Sender Availability” and it starts as soon as you’re "
                          "back.");
}

// A receiving link's name wins over the recipients list when both are present.
std::optional<QString> recipientLine(const OutgoingTransfer& t)
{
    if (t.dropName)
        return *t.dropName + QStringLiteral("’s receiving link");
    if (!t.recipients.isEmpty())
        return t.recipients.join(QStringLiteral(", "));
    return std::nullopt;
}

QString reachabilityTitle(PortMapper::Reachability r)
{
    using R = PortMapper::Reachability;
    // Without a default case, a compiler that warns about switches can point out an unhandled new
    // value. The empty return covers values outside the list.
    switch (r) {
    case R::checking:
        return QStringLiteral("Checking your connection…");
    case R::ready:
        return QStringLiteral("Ready — other computers can connect to this one directly");
    case R::confirmed:
        return QStringLiteral("Working — a computer outside your network connected directly");
    case R::notOpened:
        return QStringLiteral("Your router didn’t open Kestrove’s port");
    case R::doubleRouter:
        return QStringLiteral("There are two routers between this computer and the internet");
    case R::providerShared:
        return QStringLiteral("Your internet provider shares your internet address");
    case R::firewall:
        return QStringLiteral("This computer’s firewall is blocking Kestrove");
    case R::offline:
        return QStringLiteral("Not connected to the internet");
    }
    return {};
}

// The order of the tests matters: deleted, ready at a host, ready on the user's own cloud,
// cancelled, and last the upload. Deleted comes first so that a copy with finished upload data is
// not announced as available. The problem text is set before the first of these returns, so each
// kind of card carries it.
std::optional<CloudCard> cloudCard(const OutgoingTransfer& t, int keepDays, std::optional<double> speed)
{
    if (!t.cloud)
        return std::nullopt;
    const CloudCopy& c = *t.cloud;
    const QString provider = name(c.provider);
    CloudCard card;
    card.problem = c.problem;
    if (c.deleted.value_or(false)) {
        card.line = ViewLine { QStringLiteral("icloud.slash"),
            QStringLiteral("The copy on ") + provider
                + QStringLiteral(" has been deleted. The link still works while this computer is on."),
            Tone::secondary };
        return card;
    }
    // A hosted copy gets no deleteTitle and no expiry, unlike the copy on the user's own cloud
    // below.
    if (c.ready() && c.hostedBy) {
        card.line = ViewLine { QStringLiteral("checkmark.icloud.fill"),
            t.state == S::done ? QStringLiteral("Uploaded to ") + c.place() + QStringLiteral(", and they have it.")
                               : QStringLiteral("Uploaded to ") + c.place()
                    + QStringLiteral(". Their Kestrove takes it from there when it’s on; this computer can be off."),
            Tone::green };
        return card;
    }
    if (c.ready()) {
        QString expiry;
        if (c.uploadedAt) {
            // A stored 0 becomes 15 days, which adds 1,296,000 seconds to the upload time; 30 days
            // add 2,592,000. Without an upload time the line omits the date.
            const qint64 days = keepDays < 1 ? 15 : keepDays;
            expiry = QStringLiteral(" until ")
                + TransferTexts::date(platform::Date { c.uploadedAt->seconds + double(days) * 86'400 });
        }
        card.line = ViewLine { QStringLiteral("checkmark.icloud.fill"),
            QStringLiteral("On ") + provider + expiry
                + QStringLiteral(". They can download it while this computer is off."),
            Tone::green };
        card.deleteTitle = QStringLiteral("Delete from ") + provider;
        return card;
    }
    // A cancelled transfer still gets a card, but with neither line nor upload; only a recorded
    // problem can show.
    if (t.state == S::cancelled)
        return card;
    CloudCard::Upload u;
    u.headline = ViewLine { QStringLiteral("icloud.and.arrow.up"),
        c.hostedBy ? QStringLiteral("Uploading to ") + c.place() + QStringLiteral(". They get it when it’s done.")
                   : QStringLiteral("Uploading to ") + provider + QStringLiteral(". The link goes out when it’s done."),
        Tone::primary, true };
    const qint64 total = t.totalBytes();
    // An empty transfer would divide by zero, so its value stays 0.
    u.value = total >= 1 ? double(c.uploadedBytes) / double(total) : 0;
    u.stalled = c.problem.has_value();
    u.bytes = Format::byteCount(c.uploadedBytes) + QStringLiteral(" of ") + Format::byteCount(total);
    // A recorded problem hides the speed even when one is passed in, since the upload counts as
    // stalled then.
    if (!c.problem && speed && *speed > 0) {
        const QString sep = TransferTexts::separator();
        QString text = Format::percent(u.value) + sep + Format::rate(*speed);
        // Time left is the remaining bytes over the speed: 30 MB at 2 MB per second gives 15
        // seconds. At one byte per second or less only the rate is shown. The max keeps the
        // remainder from going negative if uploadedBytes exceeds the total.
        if (*speed > 1)
            text += sep + Format::timeLeft(double(std::max<qint64>(0, total - c.uploadedBytes)) / *speed)
                + QStringLiteral(" left");
        u.speed = text;
    }
    u.tryAgain = c.problem.has_value();
    card.upload = u;
    return card;
}

// The provider's name goes into both the question and the button, so the user sees which copy is
// meant at each point.
Question deleteCopyQuestion(const OutgoingTransfer& t)
{
    const QString provider = t.cloud ? name(t.cloud->provider) : QString();
    return { QStringLiteral("Delete the copy on ") + provider + QStringLiteral("?"),
        QStringLiteral("They can then download it only while this computer is on. To put it on the cloud again, "
                       "Kestrove uploads everything anew."),
        QStringLiteral("Delete from ") + provider };
}

// Waiting, queued and cancelled produce a line, sending and done a progress group. Notice and
// reachability are added afterwards and can accompany either result that their conditions allow.
Status status(const OutgoingTransfer& t, const QString& shortStatus, bool stalled, bool served,
    const std::optional<Readout>& readout, PortMapper::Reachability reachability, const QString& advice)
{
    Status s;
    switch (t.state) {
    case S::waiting:
        // Paused is tested first and shows even during an upload. Otherwise a copy under way
        // leaves the line unset, because the link goes out only once the upload is done.
        if (t.paused.value_or(false))
            s.line = ViewLine { QStringLiteral("pause.circle"),
                QStringLiteral("Paused. They see “Paused by ") + t.fromName + QStringLiteral("” until you resume."),
                Tone::yellow, true };
        else if (!copyUnderWay(t))
            s.line = ViewLine { QStringLiteral("hourglass"),
                QStringLiteral("Waiting for the receiver to open the link"), Tone::primary, true };
        break;
    case S::queued:
        s.line = ViewLine { QStringLiteral("list.number"),
            shortStatus + QStringLiteral(". Transfers go one at a time, in the order they were added."), Tone::primary,
            true };
        break;
    case S::sending:
    case S::done: {
        Progress p;
        p.fraction = t.fraction();
        p.total = t.totalBytes();
        p.stallWarning = t.state == S::sending && stalled;
        const QString sep = TransferTexts::separator();
        p.detail = Format::percent(p.fraction) + sep + Format::byteCount(t.sentBytes) + QStringLiteral(" of ")
            + Format::byteCount(p.total) + (t.receiverName ? sep + QStringLiteral("to ") + *t.receiverName : QString());
        // The readout describes the transfer the engine is serving, so another sending transfer
        // must not show it.
        if (t.state == S::sending && served && readout)
            p.readout = readout->text();
        // The receiver and the date are each optional and bring their own leading words, so the
        // sentence stays whole without them: "Delivered to Ana. The link keeps working…" when no
        // date is known.
        if (t.state == S::done)
            p.delivered = ViewLine { QStringLiteral("checkmark.circle.fill"),
                QStringLiteral("Delivered") + (t.receiverName ? QStringLiteral(" to ") + *t.receiverName : QString())
                    + (t.completed ? QStringLiteral(", ") + TransferTexts::date(*t.completed) : QString())
                    + QStringLiteral(". The link keeps working until you cancel it."),
                Tone::green };
        s.progress = p;
        break;
    }
    case S::cancelled:
        s.line = ViewLine { QStringLiteral("xmark.circle"), QStringLiteral("Cancelled. The link no longer works."),
            Tone::secondary };
        break;
    }
    if (t.state != S::done && t.notice)
        s.notice = ViewLine { {}, *t.notice, Tone::yellow, false, true };
    using R = PortMapper::Reachability;
    // Any copy that isn't deleted counts here, even one still uploading, and suppresses the
    // connection warning.
    const bool noLiveCopy = !t.cloud || t.cloud->deleted.value_or(false);
    // The warning is limited to transfers that haven't started. Every result except ready and
    // confirmed raises it, including checking, so it can appear briefly until a result is known.
    if ((t.state == S::waiting || t.state == S::queued) && noLiveCopy && reachability != R::ready
        && reachability != R::confirmed)
        s.reachability = ViewLine { {},
            QStringLiteral("\u26A0\uFE0E ") + reachabilityTitle(reachability) + QStringLiteral(". ") + advice,
            Tone::orange };
    return s;
}

} // namespace OutgoingViewRules
