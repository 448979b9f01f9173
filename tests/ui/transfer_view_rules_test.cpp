/*
 * Pins down the wording and the state decisions of the transfer screens by calling the rule
 * functions directly: each test fills a plain input or transfer record and compares the strings,
 * tones, flags and optionals that come back. Several tests walk one record through many states, so
 * an expectation rests on the fields set earlier and not reset since; moving a block can change
 * what it proves. Time goes in as a fixed number, which keeps the results apart from the clock.
 * The expected texts hold curly quotes, real ellipses and middle dots and must match character for
 * character.
 */
#include "app/transfer_texts.h"
#include "model/format.h"
#include "model/link_payload.h"
#include "ui/transfer_view_rules.h"
#include "widget_rig.h"

#include <gtest/gtest.h>

namespace {

using In = IncomingTransfer::State;
using Out = OutgoingTransfer::State;
using R = PortMapper::Reachability;
using Look::Tone;

// Used as a completion time. Expectations format it with TransferTexts::date as well, so they hold
// in whatever form that function writes a date.
const platform::Date when { 1'765'790'460 };
constexpr double now = 1'765'800'000;

// Ids run from 0 to 4 and equal the index, and each file has 1000 bytes. The tests lean on both: a
// set such as { 4 } names the last file, and all five add up to 5000 bytes, shown as 5 KB.
std::vector<FileEntry> fiveFiles()
{
    std::vector<FileEntry> files;
    for (int i = 0; i < 5; ++i)
        files.push_back(FileEntry { i, QStringLiteral("f%1").arg(i), 1000 });
    return files;
}

// Packs the provider mark and the expiry into the code text of a payload. The rules get nothing
// but this text, through t.code, so both values have to survive the way through code() and back.
QString cloudCode(const QString& provider, double expiry)
{
    LinkPayload p;
    p.n = QStringLiteral("Bo");
    CloudInfo info;
    info.v = provider;
    info.x = expiry;
    p.o = info;
    return p.code();
}

} // namespace

TEST(SenderCardRules, Texts)
{
    // The first block checks the fallbacks while most fields are still unset; the same input is
    // then filled in, so the second block shows what each fallback gives way to.
    SenderCardRules::Input out;
    out.fromName = QStringLiteral("Ann Lee");
    out.files = 1;
    EXPECT_EQ(SenderCardRules::title(out), QStringLiteral("Untitled"));
    EXPECT_EQ(SenderCardRules::whoLine(out), QStringLiteral("Link only"));
    EXPECT_EQ(SenderCardRules::countLine(out), QStringLiteral("1 file"));
    // The heading is a plain string, so a missing one is empty, whereas whoDetail returns an
    // optional and answers nullopt.
    EXPECT_EQ(SenderCardRules::messageHeading(out), QString());
    out.email = QStringLiteral("bo@example.com, cy@example.com");
    out.details = QStringLiteral("Hi");
    out.files = 3;
    // Sizes count in thousands: 12,400,000 bytes read as 12.4 MB, where units of 1024 would give
    // about 11.8. With no bytes set, as in the one-file case above, the line ends after the file
    // count.
    out.bytes = 12'400'000;
    out.project = QStringLiteral("Spring");
    EXPECT_EQ(SenderCardRules::title(out), QStringLiteral("Spring"));
    EXPECT_EQ(SenderCardRules::whoLine(out), QStringLiteral("To bo@example.com, cy@example.com"));
    // An outgoing card has its addresses in the who line already, so there is no second line for
    // them.
    EXPECT_EQ(SenderCardRules::whoDetail(out), std::nullopt);
    EXPECT_EQ(SenderCardRules::countLine(out), QStringLiteral("3 files, 12.4 MB"));
    EXPECT_EQ(SenderCardRules::messageHeading(out), QStringLiteral("Your message"));
    EXPECT_EQ(SenderCardRules::logoHelp(out), QStringLiteral("Your logo goes with this transfer"));

    // A copy, so the sender's name, the message, the project and the counts carry over, and only
    // the side and the fields set below differ.
    SenderCardRules::Input in = out;
    in.incoming = true;
    in.company = QStringLiteral("Acme");
    in.email = QStringLiteral("ann@acme.com");
    EXPECT_EQ(SenderCardRules::whoLine(in), QStringLiteral("From Ann Lee, Acme"));
    EXPECT_EQ(SenderCardRules::whoDetail(in), QStringLiteral("ann@acme.com"));
    // The heading takes the first word of the name, "Ann" from "Ann Lee", while the who line and
    // the logo help use the full name.
    EXPECT_EQ(SenderCardRules::messageHeading(in), QStringLiteral("Message from Ann"));
    EXPECT_EQ(SenderCardRules::logoHelp(in), QStringLiteral("Acme’s logo"));
    // Without a company the who line loses its comma too, and the logo is called the person's.
    in.company = QString();
    EXPECT_EQ(SenderCardRules::whoLine(in), QStringLiteral("From Ann Lee"));
    EXPECT_EQ(SenderCardRules::logoHelp(in), QStringLiteral("Ann Lee’s logo"));
    // A name made of blanks has no first word, so the heading falls back to the name as it stands:
    // the two blanks follow the one after "from", which makes three at the end.
    in.fromName = QStringLiteral("  ");
    EXPECT_EQ(SenderCardRules::messageHeading(in), QStringLiteral("Message from   "));
    EXPECT_EQ(SenderCardRules::trashHelp(true),
        QStringLiteral("Remove from Kestrove (an unfinished download goes to the Trash)"));
    EXPECT_EQ(SenderCardRules::trashHelp(false), QStringLiteral("Remove from Kestrove (the link stops working)"));
}

TEST(FileTableRules, ChoosingCountsMarksAndHeights)
{
    const auto files = fiveFiles();
    // The set holds the ids left out, not the ones chosen. An empty set therefore means that
    // everything is ticked, and the button offers to untick.
    EXPECT_EQ(FileTableRules::toggleTitle({}), QStringLiteral("Untick All"));
    EXPECT_EQ(FileTableRules::wantedLine(files, {}), QStringLiteral("5 of 5, 5 KB"));
    // From nothing skipped, the toggle skips all five ids; the wanted line then counts 0 of 5 and
    // writes the empty size as "Zero KB".
    const auto none = FileTableRules::toggled(files, {});
    EXPECT_EQ(none.size(), 5u);
    EXPECT_EQ(FileTableRules::wantedLine(files, none), QStringLiteral("0 of 5, Zero KB"));
    EXPECT_EQ(FileTableRules::toggleTitle(none), QStringLiteral("Tick All"));
    // A partial choice goes to all ticked first: with only id 2 left out, the result is the empty
    // set and not a set of the other four.
    EXPECT_TRUE(FileTableRules::toggled(files, { 2 }).empty());
    EXPECT_EQ(FileTableRules::title(true), QStringLiteral("Files to download"));
    EXPECT_EQ(FileTableRules::title(false), QStringLiteral("Files, in sending order"));

    using M = FileTableRules::Mark;
    // After the file come the done ids, the skipped ids and whether choosing is still on. While it
    // is on, the tick box wins over both sets; file 1 is in each of them here and still gets its
    // box.
    EXPECT_EQ(FileTableRules::mark(files[1], { 1 }, { 1 }, true), M::tickBox);
    EXPECT_EQ(FileTableRules::mark(files[1], {}, { 1 }, false), M::skipped);
    EXPECT_EQ(FileTableRules::mark(files[1], { 1 }, {}, false), M::done);
    EXPECT_EQ(FileTableRules::mark(files[1], {}, {}, false), M::pending);
    // The line through a skipped name waits until choosing has ended, since before that the tick
    // can still be put back.
    EXPECT_FALSE(FileTableRules::struckThrough(files[1], { 1 }, true));
    EXPECT_TRUE(FileTableRules::struckThrough(files[1], { 1 }, false));

    // The height doesn't grow in proportion to the files. Five files get 138, a rate at which
    // twenty would take 552, but twenty get 320; a single file gets 60, more than a fifth of 138.
    EXPECT_EQ(FileTableRules::listHeight(1), 60);
    EXPECT_EQ(FileTableRules::listHeight(5), 138);
    EXPECT_EQ(FileTableRules::listHeight(20), 320);
}

TEST(ForwardMenuRules, ItemsInOrder)
{
    const auto four = ForwardMenuRules::items(true);
    // The size is asserted before the items are read, because indexing past the end of a vector is
    // undefined.
    ASSERT_EQ(four.size(), 4u);
    EXPECT_EQ(four[0].title, QStringLiteral("Push to Someone’s Kestrove…"));
    EXPECT_EQ(four[1].title, QStringLiteral("Email…"));
    EXPECT_EQ(four[2].title, QStringLiteral("Message…"));
    EXPECT_EQ(four[3].title, QStringLiteral("Copy Link"));
    // Without the flag only the push item drops out: email moves up to the front.
    const auto three = ForwardMenuRules::items(false);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0].item, ForwardMenuRules::Item::email);
}

TEST(IncomingViewRules, StatePartsByState)
{
    using K = IncomingViewRules::StatePart::Kind;
    // One record goes through the states in turn. Fields that would leak into a later block, such
    // as cloudFailed and note, are reset on the way.
    IncomingTransfer t = widgets::incoming(In::connecting, QStringLiteral("Bo"));
    auto s = IncomingViewRules::status(t, std::nullopt, false, now);
    EXPECT_EQ(s.state.kind, K::connecting);
    EXPECT_EQ(s.state.line.text, QStringLiteral("Reaching Bo’s computer…"));

    // An expiry 10 seconds ahead of now still counts, so the text speaks of the cloud. A mark with
    // no provider name of its own, like "z", falls back to the word "cloud".
    t.code = cloudCode(QStringLiteral("d"), now + 10);
    EXPECT_EQ(IncomingViewRules::reachingText(t, now), QStringLiteral("Opening the package on Bo’s Dropbox…"));
    t.code = cloudCode(QStringLiteral("z"), now + 10);
    EXPECT_EQ(IncomingViewRules::reachingText(t, now), QStringLiteral("Opening the package on Bo’s cloud…"));
    // A failed cloud attempt turns the text back to the sender's computer although the code has
    // not expired.
    t.cloudFailed = true;
    EXPECT_EQ(IncomingViewRules::reachingText(t, now), QStringLiteral("Reaching Bo’s computer…"));
    // The flag has to go before the expiry is checked. Left on, it would give the same text by
    // itself, and the code that ran out one second ago would prove nothing.
    t.cloudFailed.reset();
    t.code = cloudCode(QStringLiteral("g"), now - 1);
    EXPECT_EQ(IncomingViewRules::reachingText(t, now), QStringLiteral("Reaching Bo’s computer…"));

    t.state = In::waitingForSender;
    // Before the user has accepted, the waiting state explains itself with a full sentence. Once
    // accepted, the sentence is empty and the record's note appears as a part of its own.
    t.accepted = false;
    s = IncomingViewRules::status(t, std::nullopt, false, now);
    EXPECT_EQ(s.state.line.text, QStringLiteral("The sender’s computer isn’t reachable right now"));
    EXPECT_EQ(s.state.sentence,
        QStringLiteral(
            "Kestrove keeps trying and starts by itself as soon as Bo’s computer is on with Kestrove open."));
    t.accepted = true;
    t.note = QStringLiteral("Asked Bo to dial back.");
    s = IncomingViewRules::status(t, std::nullopt, false, now);
    EXPECT_EQ(s.state.line.text, QStringLiteral("Waiting for Sender Availability"));
    EXPECT_TRUE(s.state.sentence.isEmpty());
    ASSERT_TRUE(s.note);
    EXPECT_EQ(s.note->tone, Tone::secondary);

    t.state = In::queued;
    t.note.reset();
    s = IncomingViewRules::status(t, std::nullopt, false, now);
    EXPECT_EQ(s.state.line.text, QStringLiteral("Starting…"));
    // A queued transfer uses its note as the state line in place of "Starting…". The separate note
    // must then be empty, or the same words would show twice.
    t.note = QStringLiteral("You’re next. The sender is finishing another transfer first.");
    s = IncomingViewRules::status(t, std::nullopt, false, now);
    EXPECT_EQ(s.state.line.text, *t.note);
    EXPECT_FALSE(s.note);

    t.state = In::paused;
    t.note.reset();
    s = IncomingViewRules::status(t, std::nullopt, false, now);
    EXPECT_EQ(s.state.kind, K::paused);
    EXPECT_EQ(s.state.line.tone, Tone::yellow);
    EXPECT_TRUE(s.state.pausedBar);
    // The bar needs a total to measure against, so a total of 0 takes it away while the state
    // stays paused.
    t.totalBytes = 0;
    EXPECT_FALSE(IncomingViewRules::status(t, std::nullopt, false, now).state.pausedBar);

    // These three states have no state part at all; what a failed transfer has to say comes
    // through its note, checked next.
    for (In state : { In::needsAccept, In::stopped, In::failed }) {
        t.state = state;
        EXPECT_EQ(IncomingViewRules::status(t, std::nullopt, false, now).state.kind, K::none);
    }
    t.state = In::failed;
    t.note = QStringLiteral("Gone.");
    // The warn flag lifts a note from the secondary tone seen above to yellow and semibold.
    t.warn = true;
    s = IncomingViewRules::status(t, std::nullopt, false, now);
    ASSERT_TRUE(s.note);
    EXPECT_EQ(s.note->tone, Tone::yellow);
    EXPECT_TRUE(s.note->semibold);
}

TEST(IncomingViewRules, ProgressGroup)
{
    IncomingTransfer t = widgets::incoming(In::receiving, QStringLiteral("Bo"));
    t.files = fiveFiles();
    t.totalBytes = 5000;
    // File 4 is skipped, so 4 × 1000 = 4000 bytes are wanted and the 1000 received make 25%. The
    // "2 of 4 files" fits three done ids less one skipped, out of five less one: a skipped id is
    // taken to be counted among the done ones.
    t.filesDone = { 0, 1, 2 };
    t.skipped = std::set<qint64> { 4 };
    t.receivedBytes = 1000;
    t.folder = QStringLiteral("/home/me/Downloads/Kestrove/Proofs");
    // The third argument reports a stall and comes back as stallWarning. The readout is passed as
    // nullopt, so none is shown.
    auto s = IncomingViewRules::status(t, std::nullopt, true, now);
    // An empty optional must end the test here, because the lines below dereference it.
    ASSERT_TRUE(s.progress);
    EXPECT_EQ(s.progress->wanted, 4000);
    EXPECT_EQ(s.progress->detail, QStringLiteral("25%  ·  1 KB of 4 KB  ·  2 of 4 files"));
    EXPECT_FALSE(s.progress->readout);
    EXPECT_TRUE(s.progress->stallWarning);
    EXPECT_EQ(s.saving, QStringLiteral("Saving to /home/me/Downloads/Kestrove/Proofs"));

    Readout r;
    r.rate = 2000;
    r.remaining = 3000;
    t.viaCloud = QStringLiteral("g");
    s = IncomingViewRules::status(t, r, false, now);
    // Comparing with r.text() checks that the readout is passed on, not how it is worded.
    EXPECT_EQ(s.progress->readout, r.text());
    ASSERT_TRUE(s.progress->cloudLine);
    EXPECT_EQ(s.progress->cloudLine->text,
        QStringLiteral("Downloading from Bo’s Google Drive: their computer doesn’t need to be on."));

    // Being done clears the live parts, even though the call still passes a readout and a stall
    // and the record still has its cloud mark and folder. The done line waits for a completion
    // date, which is set only further down.
    t.state = In::done;
    t.receivedBytes = 4000;
    s = IncomingViewRules::status(t, r, true, now);
    EXPECT_FALSE(s.progress->doneLine);
    EXPECT_FALSE(s.progress->readout);
    EXPECT_FALSE(s.progress->stallWarning);
    EXPECT_FALSE(s.progress->cloudLine);
    EXPECT_FALSE(s.saving);
    t.completed = when;
    s = IncomingViewRules::status(t, r, false, now);
    ASSERT_TRUE(s.progress->doneLine);
    EXPECT_EQ(s.progress->doneLine->text,
        QStringLiteral("All files received ") + TransferTexts::date(when)
            + QStringLiteral(". “Transfer Info.txt” in the folder lists them."));
}

TEST(IncomingViewRules, AcceptCardAndActions)
{
    IncomingTransfer t = widgets::incoming(In::needsAccept);
    t.files = fiveFiles();
    EXPECT_TRUE(IncomingViewRules::showsAcceptCard(t));
    EXPECT_TRUE(IncomingViewRules::choosingFiles(t));
    // The second argument is the set of skipped ids. Four of five skipped leaves one file to
    // fetch; five of five leaves none and turns the button off.
    EXPECT_TRUE(IncomingViewRules::acceptEnabled(t, { 0, 1, 2, 3 }));
    EXPECT_FALSE(IncomingViewRules::acceptEnabled(t, { 0, 1, 2, 3, 4 }));
    // A record without a file list offers nothing to choose from, so accepting stays possible
    // whatever the skip set holds.
    IncomingTransfer empty = t;
    empty.files.clear();
    EXPECT_TRUE(IncomingViewRules::acceptEnabled(empty, { 0 }));

    // The question needs both the flag and two equal folders. A first folder that differs from the
    // second is taken without asking.
    EXPECT_TRUE(IncomingViewRules::acceptAsksFolder(true, "/d/K", "/d/K"));
    EXPECT_FALSE(IncomingViewRules::acceptAsksFolder(true, "/elsewhere", "/d/K"));
    EXPECT_FALSE(IncomingViewRules::acceptAsksFolder(false, "/d/K", "/d/K"));

    // The card isn't tied to needsAccept alone: a transfer not yet accepted keeps it while waiting
    // for the sender, and loses it once stopped.
    t.state = In::waitingForSender;
    EXPECT_TRUE(IncomingViewRules::showsAcceptCard(t));
    t.state = In::stopped;
    EXPECT_FALSE(IncomingViewRules::showsAcceptCard(t));
    EXPECT_FALSE(IncomingViewRules::choosingFiles(t));

    struct Case {
        In state;
        bool accepted;
        IncomingViewRules::Actions expected;
    };
    // The five flags are filled in by position and are all bool, so reordering the fields of
    // Actions would change what the rows mean without a compile error. Across the six rows the
    // first and last stay true, and the other three follow the state.
    const std::vector<Case> cases = {
        { In::receiving, true, { true, true, false, false, true } },
        { In::connecting, true, { true, true, false, false, true } },
        { In::paused, true, { true, false, true, false, true } },
        { In::stopped, false, { true, false, false, true, true } },
        { In::failed, true, { true, false, false, true, true } },
        { In::done, true, { true, false, false, false, true } },
    };
    for (const Case& c : cases) {
        // Names the state in a failure message, since the rows of the loop share one line.
        SCOPED_TRACE(IncomingTransfer::rawValue(c.state).toStdString());
        IncomingTransfer a = widgets::incoming(c.state);
        a.accepted = c.accepted;
        // Folder and link id are the same for each row, so the differences between rows come from
        // the state and the accepted flag.
        a.folder = QStringLiteral("/x");
        a.linkID = QStringLiteral("ABCDEFGHJKMN");
        EXPECT_EQ(IncomingViewRules::actions(a), c.expected);
    }
    // With neither a link id nor a folder set, a finished transfer can be neither pushed on nor
    // shown in its folder.
    IncomingTransfer longCode = widgets::incoming(In::done);
    EXPECT_FALSE(IncomingViewRules::actions(longCode).canPush);
    EXPECT_FALSE(IncomingViewRules::actions(longCode).showInFolder);
}

TEST(IncomingViewRules, CameInLine)
{
    IncomingTransfer t = widgets::incoming(In::done);
    EXPECT_FALSE(IncomingViewRules::cameIn(t));
    // This exact name is worded as a thing of its own; other names are put in quotes after
    // "receiving link for".
    t.box = QStringLiteral("Permanent Receiving Link");
    EXPECT_EQ(IncomingViewRules::cameIn(t)->text, QStringLiteral("Came in through your Permanent Receiving Link"));
    t.box = QStringLiteral("Spring Shoot");
    EXPECT_EQ(
        IncomingViewRules::cameIn(t)->text, QStringLiteral("Came in through your receiving link for “Spring Shoot”"));
}

TEST(OutgoingViewRules, CardsAndPauseButton)
{
    OutgoingTransfer t = widgets::outgoing(QStringLiteral("P"), Out::waiting);
    EXPECT_TRUE(OutgoingViewRules::showsSharingCard(t));
    EXPECT_EQ(OutgoingViewRules::pauseButton(t)->text, QStringLiteral("Pause Sending"));
    t.paused = true;
    EXPECT_EQ(OutgoingViewRules::pauseButton(t)->text, QStringLiteral("Resume Sending"));
    // The paused flag is still set here, so it is the done state that takes the button away.
    t.state = Out::done;
    EXPECT_FALSE(OutgoingViewRules::pauseButton(t));
    EXPECT_TRUE(OutgoingViewRules::showsSharingCard(t));
    t.state = Out::cancelled;
    EXPECT_FALSE(OutgoingViewRules::showsSharingCard(t));

    t.state = Out::waiting;
    // A copy in the cloud hides the sharing card as long as it isn't marked deleted; deleting it
    // brings the card back.
    t.cloud = CloudCopy {};
    EXPECT_FALSE(OutgoingViewRules::showsSharingCard(t));
    t.cloud->deleted = true;
    EXPECT_TRUE(OutgoingViewRules::showsSharingCard(t));

    EXPECT_EQ(OutgoingViewRules::recipientLine(t), std::nullopt);
    t.recipients = { QStringLiteral("a@x.io"), QStringLiteral("b@x.io") };
    EXPECT_EQ(OutgoingViewRules::recipientLine(t), QStringLiteral("a@x.io, b@x.io"));
    // The recipients are still in the record, so this shows the order of precedence: the name of a
    // receiving link wins over the addresses.
    t.dropName = QStringLiteral("Cy");
    EXPECT_EQ(OutgoingViewRules::recipientLine(t), QStringLiteral("Cy’s receiving link"));
}

TEST(OutgoingViewRules, StatusAndReachabilityLine)
{
    OutgoingTransfer t = widgets::outgoing(QStringLiteral("P"), Out::waiting);
    t.fromName = QStringLiteral("Ann");
    // Made-up advice, handed in by the caller. The rule adds it unchanged after its own warning
    // about the port.
    const QString advice = QStringLiteral("Or forward TCP port 8460 to 192.168.1.5.");
    auto s = OutgoingViewRules::status(t, {}, false, false, std::nullopt, R::notOpened, advice);
    ASSERT_TRUE(s.line);
    EXPECT_EQ(s.line->text, QStringLiteral("Waiting for the receiver to open the link"));
    ASSERT_TRUE(s.reachability);
    EXPECT_EQ(s.reachability->text, QStringLiteral("⚠︎ Your router didn’t open Kestrove’s port. ") + advice);
    EXPECT_EQ(s.reachability->tone, Tone::orange);

    // Pausing changes the line but keeps the reachability warning. The inner quote repeats what
    // the other side sees, which is why it needs fromName.
    t.paused = true;
    s = OutgoingViewRules::status(t, {}, false, false, std::nullopt, R::notOpened, advice);
    EXPECT_EQ(s.line->text, QStringLiteral("Paused. They see “Paused by Ann” until you resume."));
    EXPECT_EQ(s.line->tone, Tone::yellow);
    EXPECT_TRUE(s.reachability);

    for (R r : { R::ready, R::confirmed })
        EXPECT_FALSE(OutgoingViewRules::status(t, {}, false, false, std::nullopt, r, {}).reachability);

    t.paused.reset();
    t.state = Out::queued;
    // The text passed in becomes the first sentence, and the rule adds the full stop and the
    // explanation after it.
    s = OutgoingViewRules::status(t, QStringLiteral("Next in line"), false, false, std::nullopt, R::ready, {});
    EXPECT_EQ(s.line->text, QStringLiteral("Next in line. Transfers go one at a time, in the order they were added."));

    t.state = Out::sending;
    t.receiverName = QStringLiteral("Bo");
    Readout r;
    r.rate = 1000;
    r.remaining = 1'500'000;
    // The record's own sizes give 500 KB of 2 MB, hence 25%. While sending, even an offline port
    // brings no reachability line.
    s = OutgoingViewRules::status(t, {}, true, true, r, R::offline, {});
    ASSERT_TRUE(s.progress);
    EXPECT_EQ(s.progress->detail, QStringLiteral("25%  ·  500 KB of 2 MB  ·  to Bo"));
    EXPECT_EQ(s.progress->readout, r.text());
    EXPECT_TRUE(s.progress->stallWarning);
    EXPECT_FALSE(s.reachability);
    // The same call with the second flag off drops the readout although one is passed.
    EXPECT_FALSE(OutgoingViewRules::status(t, {}, true, false, r, R::offline, {}).progress->readout);

    t.state = Out::done;
    // A finished transfer holds its notice back, and the same notice appears again once the state
    // is cancelled below, so it is hidden and not lost.
    t.notice = QStringLiteral("They paused it.");
    // Without a name and a date the delivered line shrinks to one word; with both it becomes
    // "Delivered to Bo, " and the date.
    t.receiverName.reset();
    s = OutgoingViewRules::status(t, {}, true, true, r, R::offline, {});
    ASSERT_TRUE(s.progress->delivered);
    EXPECT_EQ(s.progress->delivered->text, QStringLiteral("Delivered. The link keeps working until you cancel it."));
    EXPECT_FALSE(s.notice);
    EXPECT_FALSE(s.progress->stallWarning);
    t.receiverName = QStringLiteral("Bo");
    t.completed = when;
    s = OutgoingViewRules::status(t, {}, false, false, std::nullopt, R::ready, {});
    EXPECT_EQ(s.progress->delivered->text,
        QStringLiteral("Delivered to Bo, ") + TransferTexts::date(when)
            + QStringLiteral(". The link keeps working until you cancel it."));

    t.state = Out::cancelled;
    s = OutgoingViewRules::status(t, {}, false, false, std::nullopt, R::notOpened, advice);
    EXPECT_EQ(s.line->text, QStringLiteral("Cancelled. The link no longer works."));
    EXPECT_FALSE(s.reachability);
    ASSERT_TRUE(s.notice);

    // A copy under way hides the waiting line and the reachability line.
    t.state = Out::waiting;
    t.notice.reset();
    t.cloud = CloudCopy {};
    s = OutgoingViewRules::status(t, {}, false, false, std::nullopt, R::notOpened, advice);
    EXPECT_FALSE(s.line);
    EXPECT_FALSE(s.reachability);
}

TEST(OutgoingViewRules, CloudCardByTheStateOfTheCopy)
{
    // Each case is one file of 4,000,000 bytes on Dropbox, with the copy adjusted by the function
    // passed in. That function runs before the copy goes into the record, so it has to make all
    // its changes on the reference it gets.
    const auto withCopy = [](Out state, const std::function<void(CloudCopy&)>& set) {
        OutgoingTransfer t = widgets::outgoing(QStringLiteral("Cut"), state);
        t.files = { FileEntry { 0, QStringLiteral("a.mov"), 4'000'000 } };
        CloudCopy c;
        c.provider = CloudProvider::dropbox;
        set(c);
        t.cloud = c;
        return t;
    };
    // Sets the bytes, the time and the manifest together, the base for the cases where the upload
    // is over.
    const auto uploaded = [](CloudCopy& c) {
        c.uploadedBytes = 4'000'000;
        c.uploadedAt = platform::Date { 1'700'000'000 };
        c.manifest = QStringLiteral("m");
    };

    EXPECT_FALSE(OutgoingViewRules::cloudCard(widgets::outgoing(QStringLiteral("Cut"), Out::waiting), 15, {}));

    // Deleted, whatever else the copy says.
    auto card = OutgoingViewRules::cloudCard(withCopy(Out::waiting,
                                                 [&](CloudCopy& c) {
                                                     // The finished upload is filled in first, so the
                                                     // deleted flag has something to overrule.
                                                     uploaded(c);
                                                     c.deleted = true;
                                                 }),
        15, {});
    ASSERT_TRUE(card);
    // Compares icon, text and tone in one go. The extra parentheses are needed because the macro
    // would otherwise split its arguments at the commas inside the braces.
    EXPECT_EQ(card->line,
        (ViewLine { QStringLiteral("icloud.slash"),
            QStringLiteral("The copy on Dropbox has been deleted. The link still works while this "
                           "computer is on."),
            Tone::secondary }));
    EXPECT_FALSE(card->deleteTitle);
    EXPECT_FALSE(card->upload);

    // In the receiver's cloud: nothing to delete from here.
    card = OutgoingViewRules::cloudCard(withCopy(Out::done,
                                            [&](CloudCopy& c) {
                                                uploaded(c);
                                                c.hostedBy = QStringLiteral("Bo");
                                            }),
        15, {});
    EXPECT_EQ(card->line->text, QStringLiteral("Uploaded to Bo’s Dropbox, and they have it."));
    EXPECT_FALSE(card->deleteTitle);

    // In the user's own cloud: until the upload time plus the keep days (15
    // for a stored value below 1), with its delete button.
    for (const int keep : { 0, 30 }) {
        SCOPED_TRACE(keep);
        card = OutgoingViewRules::cloudCard(withCopy(Out::waiting, uploaded), keep, {});
        // For a stored 0 the end lies 15 × 86,400 = 1,296,000 seconds after the upload, for 30 it
        // lies 2,592,000 seconds after it.
        const double days = keep < 1 ? 15 : keep;
        EXPECT_EQ(card->line->text,
            QStringLiteral("On Dropbox until ") + TransferTexts::date(platform::Date { 1'700'000'000 + days * 86'400 })
                + QStringLiteral(". They can download it while this computer is off."));
        EXPECT_EQ(card->line->tone, Tone::green);
        EXPECT_EQ(card->deleteTitle, QStringLiteral("Delete from Dropbox"));
    }

    // Under way: the upload lines; the speed only without a problem.
    const auto half = [](CloudCopy& c) { c.uploadedBytes = 1'000'000; };
    card = OutgoingViewRules::cloudCard(withCopy(Out::waiting, half), 15, 500'000.0);
    ASSERT_TRUE(card->upload);
    EXPECT_FALSE(card->line);
    EXPECT_EQ(card->upload->headline.text, QStringLiteral("Uploading to Dropbox. The link goes out when it’s done."));
    EXPECT_DOUBLE_EQ(card->upload->value, 0.25);
    EXPECT_EQ(
        card->upload->bytes, Format::byteCount(1'000'000) + QStringLiteral(" of ") + Format::byteCount(4'000'000));
    EXPECT_EQ(card->upload->speed,
        Format::percent(0.25) + TransferTexts::separator() + Format::rate(500'000) + TransferTexts::separator()
            + Format::timeLeft(6) + QStringLiteral(" left"));
    EXPECT_FALSE(card->upload->tryAgain);
    card = OutgoingViewRules::cloudCard(withCopy(Out::waiting,
                                            [&](CloudCopy& c) {
                                                // The same progress and speed as before plus a
                                                // problem, so the missing speed and the offer to try
                                                // again come from the problem alone.
                                                half(c);
                                                c.problem = QStringLiteral("Your Dropbox is full.");
                                            }),
        15, 500'000.0);
    EXPECT_FALSE(card->upload->speed);
    EXPECT_TRUE(card->upload->stalled);
    EXPECT_TRUE(card->upload->tryAgain);
    EXPECT_EQ(card->problem, QStringLiteral("Your Dropbox is full."));
    // A cancelled transfer's copy under way shows nothing but its problem.
    card = OutgoingViewRules::cloudCard(withCopy(Out::cancelled, half), 15, {});
    EXPECT_FALSE(card->upload);
    EXPECT_FALSE(card->line);

    // The button repeats the card's delete title, so the question and the button that leads to it
    // name the same provider.
    const auto q = OutgoingViewRules::deleteCopyQuestion(withCopy(Out::waiting, uploaded));
    EXPECT_EQ(q.message, QStringLiteral("Delete the copy on Dropbox?"));
    EXPECT_EQ(q.button, QStringLiteral("Delete from Dropbox"));
}
