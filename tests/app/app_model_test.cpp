/*
 * Exercises publishing of links, pushing to recipients and the inbox service of a signed-in model
 * against a local linkd process. The model takes transfers and shares from FakeEngines, writes
 * link records and inbox items to linkd, and reports back through the engines; tests read the
 * results by lookup, by plain requests or as another user. Calls that return a task are driven by
 * run(), while those that return at once are followed with waitFor(). The account must be verified
 * before the model is built, and the model must go before the account.
 */
#include "app/app_model.h"
#include "model/contact_book.h"
#include "model/recents.h"
#include "platform/clock.h"
#include "platform/user_defaults.h"
#include "platform/wire_json.h"
#include "send/link_payload_builder.h"
#include "service/account.h"
#include "service/cloud_listener.h"
#include "service/inbox.h"
#include "service/link_lookup.h"
#include "service/links.h"
#include "support/linkd_process.h"
#include "support/test_config.h"
#include "support/wait_for.h"

#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <cmath>
#include <gtest/gtest.h>

// Another test file defines the same function. Being inline and identical, both may be linked into
// one test program.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

using testsupport::LinkdProcess;
using testsupport::waitFor;
using Kind = Links::Lookup::Kind;

namespace {

// Drives a task to its end from ordinary code: a wrapper coroutine stores the result while
// waitFor() keeps the event loop turning, for at most 30 seconds.
template <typename T> T run(QCoro::Task<T> task)
{
    std::optional<T> out;
    // The wrapper is a named lambda, so its captured reference stays valid while the coroutine is
    // suspended. The task goes in as a parameter, which makes the coroutine's frame its owner.
    auto wrapper = [&](QCoro::Task<T> t) -> QCoro::Task<> { out.emplace(co_await std::move(t)); };
    wrapper(std::move(task));
    // EXPECT, because ASSERT returns without a value and can't be used in a function that returns
    // one.
    EXPECT_TRUE(waitFor([&] { return out.has_value(); }, 30000));
    return std::move(*out);
}

// The same for tasks without a result, where a flag has to show the end.
void run(QCoro::Task<> task)
{
    bool done = false;
    auto wrapper = [&](QCoro::Task<> t) -> QCoro::Task<> {
        co_await std::move(t);
        done = true;
    };
    wrapper(std::move(task));
    EXPECT_TRUE(waitFor([&] { return done; }, 30000));
}

// The engines as the inbox service and publishing see them, kept in memory.
class FakeEngines : public AppModel::Engines {
public:
    // Tests fill and read these lists directly; the model sees a change at its next call into the
    // engines.
    std::vector<OutgoingTransfer> sent;
    std::vector<IncomingTransfer> received;
    std::vector<SyncShare> syncs;
    // The address that payloads carry. Changing it stands for a new port or network, as the
    // payloads are built from it on each call.
    LinkPayloadBuilder::Reach reach { { "192.168.1.20" }, 8460, std::nullopt, std::nullopt, std::nullopt };
    // What opening a link id answers; none opens it (as an incoming transfer).
    std::function<std::optional<Links::OpenProblem>(const QString&)> opener;
    // Every attempt is noted in order, failed ones included, so it shows what was tried and not
    // what arrived.
    QStringList opened;
    std::vector<std::pair<QString, QString>> notifications;
    int saves = 0;
    int receivingLinksRepublished = 0;

    std::vector<OutgoingTransfer> outgoing() override { return sent; }
    LinkPayload payload(const OutgoingTransfer& t) override
    {
        return LinkPayloadBuilder::build(t, reach, platform::Clock::now());
    }
    // Adds what it is given without looking for duplicates, so a recipient list free of them shows
    // that the model filtered it first.
    void addRecipients(const QUuid& id, const QStringList& added) override
    {
        for (auto& t : sent)
            if (t.id == id)
                t.recipients += added;
    }
    std::vector<IncomingTransfer> incoming() override { return received; }
    QCoro::Task<std::optional<Links::OpenProblem>> open(QString text, std::optional<InboxItem> item) override
    {
        opened.append(text);
        const std::optional<Links::OpenProblem> problem = opener ? opener(text) : std::nullopt;
        // A link that opens becomes a received transfer with its link id, so the next item with
        // the same link finds it there. A problem leaves the list as it was, and the model has to
        // decide whether to try again.
        if (!problem) {
            IncomingTransfer t;
            t.id = QUuid::createUuid();
            t.linkID = text;
            t.fromName = item ? item->from : QString();
            received.push_back(t);
        }
        co_return problem;
    }
    std::vector<SyncShare> shares() override { return syncs; }
    // The kind "sync" is what marks this payload as a shared folder; the republishing test looks
    // for it in the stored record.
    LinkPayload payload(const SyncShare& s) override
    {
        LinkPayload p;
        p.t = s.id;
        p.s = s.secret;
        p.h = reach.hosts;
        p.p = reach.port;
        p.q = reach.publicPort;
        p.n = s.hostName;
        p.j = s.name;
        p.k = QStringLiteral("sync");
        p.rw = s.readWrite;
        return p;
    }
    void republishReceivingLinks() override { ++receivingLinksRepublished; }
    void notify(const QString& title, const QString& body) override { notifications.emplace_back(title, body); }
    void save() override { ++saves; }
};

// The two files hold 2000 and 48 bytes, so inbox items made from this transfer must show 2048
// bytes in 2 files.
OutgoingTransfer transfer(QStringList recipients = {})
{
    OutgoingTransfer t;
    t.id = QUuid::createUuid();
    t.linkID = Links::newID();
    t.secret = QStringLiteral("q82fHhMSgCs44nJkJEtXso==");
    t.fromName = QStringLiteral("Ann Lee");
    t.company = QStringLiteral("Lee & Co");
    t.project = QStringLiteral("Spring catalogue");
    t.details = QStringLiteral("All the photos.");
    t.recipients = recipients;
    t.files = { { 0, "a.jpg", 2000 }, { 1, "b.txt", 48 } };
    t.paths = { "/a.jpg", "/b.txt" };
    t.created = platform::Clock::now();
    return t;
}

// Every share has a link id, the guest's too, so a guest share left out of republishing is left
// out for its role.
SyncShare share(SyncShare::Role role)
{
    SyncShare s;
    s.id = QUuid::createUuid();
    s.role = role;
    s.name = QStringLiteral("Studio");
    s.secret = QStringLiteral("q82fHhMSgCs44nJkJEtXso==");
    s.linkID = Links::newID();
    s.hostName = QStringLiteral("Ann Lee");
    s.company = QStringLiteral("Lee & Co");
    s.created = platform::Clock::now();
    return s;
}

// An item from Bo at Acme with no details, files or bytes and nobody passing it on. The creation
// time sets its place when the inbox is read.
InboxItem item(const QString& link, const QString& project, double created)
{
    return InboxItem { link, "Bo", "Acme", project, std::nullopt, 0, 0, created, "bo@example.com", std::nullopt };
}

// Signs up and verifies one user, then builds a model on that account. The model holds a plain
// pointer to the account and owns the engines, while the fixture keeps only a plain pointer to the
// engines.
class AppModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::configure([this](platform::Config& c) { c.home = home.path(); });
        ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
        linkd.useForThisProcess();
        auto user = linkd.signUp("ann@example.com");
        ASSERT_TRUE(user && linkd.confirmEmail(*user));
        me = *user;
        account = std::make_unique<Account>();
        run(account->signIn("ann@example.com", "password1", "Ann Lee"));
        ASSERT_EQ(account->stage(), Account::Stage::verified) << account->error().value_or("").toStdString();
        auto owned = std::make_unique<FakeEngines>();
        // Taken before ownership moves into the model. It is valid only as long as the model
        // lives.
        engines = owned.get();
        model = std::make_unique<AppModel>(account.get(), std::move(owned));
    }
    void TearDown() override
    {
        // The model goes first, while the account and the linkd process it uses still exist.
        model.reset();
        platform::Clock::useSystem();
    }

    // Takes any form of a link. Text that holds no recognisable id is looked up as it stands.
    Links::Lookup lookup(const QString& text) { return run(Links::lookup(Links::id(text).value_or(text))); }
    // Reads the stored record straight from linkd instead of through Links, for fields of the
    // entry itself such as its owner.
    std::optional<QJsonObject> record(const QString& linkID)
    {
        const auto r = linkd.send("GET", "/links/" + linkID + ".json");
        return wirejson::parseObject(r.body);
    }
    // Adds a second user with a confirmed address, whose token can post items or read that user's
    // inbox.
    LinkdProcess::User other(const QString& email)
    {
        auto user = linkd.signUp(email);
        EXPECT_TRUE(user && linkd.confirmEmail(*user));
        return *user;
    }
    QStringList inboxProjects(const LinkdProcess::User& user)
    {
        QStringList out;
        // An inbox that can't be read gives an empty list too, just like an inbox without items.
        if (const auto list = run(Inbox::pending(user.email, user.idToken)))
            for (const auto& p : *list)
                out.append(p.item.project);
        return out;
    }

    QTemporaryDir home;
    LinkdProcess linkd;
    LinkdProcess::User me;
    std::unique_ptr<Account> account;
    FakeEngines* engines = nullptr;
    std::unique_ptr<AppModel> model;
};

// Link publishing

TEST_F(AppModelTest, PublishedTransferIsFoundByShortCodeWebLinkAndAddress)
{
    const OutgoingTransfer t = transfer();
    // Taken before publishing, so the record's time can be held between this moment and one second
    // past the time of the check.
    const double before = platform::Clock::now().seconds;
    EXPECT_EQ(run(model->publish(t)), std::nullopt);

    const LinkPayload expected = engines->payload(t);
    for (const QString& text :
        { t.linkID, Links::pretty(t.linkID), Links::webLink(t.linkID), "kestrove://get/" + Links::pretty(t.linkID) }) {
        SCOPED_TRACE(text.toStdString());
        const auto found = lookup(text);
        ASSERT_EQ(found.kind, Kind::found);
        EXPECT_EQ(found.payload->t, t.id);
        EXPECT_EQ(found.payload->p, 8460);
        EXPECT_EQ(found.payload->n, expected.n);
        EXPECT_EQ(found.payload->j, expected.j);
    }
    const auto entry = Links::Entry::fromJson(*record(t.linkID));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->owner, me.uid);
    EXPECT_EQ(entry->from, QStringLiteral("Ann Lee"));
    EXPECT_EQ(entry->title, QStringLiteral("Spring catalogue"));
    EXPECT_EQ(entry->app, QStringLiteral("kestrove"));
    EXPECT_GE(entry->updated, before);
    EXPECT_LT(entry->updated, platform::Clock::now().seconds + 1);
}

TEST_F(AppModelTest, RemovedRecordExpiresAndAStoppedDatabaseIsOffline)
{
    const OutgoingTransfer t = transfer();
    ASSERT_EQ(run(model->publish(t)), std::nullopt);
    model->unpublish(t);
    // Removing returns at once and gives no result, so its effect can only be polled for.
    EXPECT_TRUE(waitFor([&] { return lookup(t.linkID).kind == Kind::expired; }));

    ASSERT_EQ(run(model->publish(t)), std::nullopt);
    ASSERT_TRUE(linkd.stop());
    // An unreachable database has to be told apart from a missing record: the first may work
    // later, the second will not.
    EXPECT_EQ(lookup(Links::webLink(t.linkID)).kind, Kind::offline);
    const auto error = run(model->publish(t));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, QStringLiteral("Could not connect to the server."));
    // A removal that fails is not reported and leaves the record.
    model->unpublish(t);
    // The records survive the stop and restart, so finding this one shows that the removal never
    // reached the database.
    ASSERT_TRUE(linkd.start());
    EXPECT_EQ(lookup(t.linkID).kind, Kind::found);
}

TEST_F(AppModelTest, RepublishingAfterAPortChangeRewritesLiveRecords)
{
    using State = OutgoingTransfer::State;
    // Each call gives a new transfer with its own link id, so every state has its own record to
    // look up.
    auto withState = [](State s) {
        OutgoingTransfer t = transfer();
        t.state = s;
        return t;
    };
    // Three stages of a cloud copy: begun with neither upload time nor manifest, uploaded with
    // both, and marked deleted without ever being finished.
    CloudCopy uploading;
    uploading.provider = CloudProvider::test;
    CloudCopy uploaded = uploading;
    uploaded.uploadedAt = platform::Clock::now();
    uploaded.manifest = QStringLiteral("m");
    CloudCopy deleted = uploading;
    deleted.deleted = true;

    OutgoingTransfer waiting = withState(State::waiting);
    OutgoingTransfer queued = withState(State::queued);
    OutgoingTransfer sending = withState(State::sending);
    OutgoingTransfer done = withState(State::done);
    OutgoingTransfer cancelled = withState(State::cancelled);
    OutgoingTransfer stillUploading = withState(State::waiting);
    stillUploading.cloud = uploading;
    OutgoingTransfer cloudReady = withState(State::waiting);
    cloudReady.cloud = uploaded;
    OutgoingTransfer cloudDeleted = withState(State::waiting);
    cloudDeleted.cloud = deleted;
    SyncShare host = share(SyncShare::Role::host);
    SyncShare guest = share(SyncShare::Role::guest);
    SyncShare paused = share(SyncShare::Role::host);
    paused.paused = true;
    SyncShare noLink = share(SyncShare::Role::host);
    // Has no id that could be looked up, so it is missing from the table below. It stands in the
    // list so that republishing has to get past a share without a link.
    noLink.linkID = std::nullopt;
    engines->sent = { waiting, queued, sending, done, cancelled, stillUploading, cloudReady, cloudDeleted };
    engines->syncs = { host, guest, paused, noLink };

    // Published once on the old port.
    ASSERT_EQ(run(model->publish(waiting)), std::nullopt);
    // Published although it is done, so there is an old record on port 8460 that republishing
    // could wrongly rewrite.
    ASSERT_EQ(run(model->publish(done)), std::nullopt);
    EXPECT_EQ(lookup(waiting.linkID).payload->p, 8460);

    engines->reach.port = 9123;
    engines->reach.publicPort = 40123;
    engines->reach.hosts = { "10.1.2.3", "203.0.113.50" };
    // Returns before the writes are finished, hence the waiting in the loop below.
    model->republishAll();
    EXPECT_EQ(engines->receivingLinksRepublished, 1);

    struct Case {
        const char* name;
        QString linkID;
        bool republished;
    };
    // The republished cases come first. By the time the others are looked up, the expected writes
    // have landed, so an unwanted one has had time to show as well.
    const Case cases[] = {
        { "waiting", waiting.linkID, true },
        { "queued", queued.linkID, true },
        { "sending", sending.linkID, true },
        { "cloud copy uploaded", cloudReady.linkID, true },
        { "unfinished cloud copy marked deleted", cloudDeleted.linkID, true },
        { "hosted share", *host.linkID, true },
        { "cloud copy still uploading", stillUploading.linkID, false },
        { "cancelled", cancelled.linkID, false },
        { "guest share", *guest.linkID, false },
        { "paused share", *paused.linkID, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.republished) {
            // Waits for the new port and not just for a record, because the waiting transfer
            // already has one with the old port.
            EXPECT_TRUE(waitFor([&] {
                const auto l = lookup(c.linkID);
                return l.kind == Kind::found && l.payload->p == 9123;
            }));
            const auto l = lookup(c.linkID);
            EXPECT_EQ(l.payload->q, 40123);
            EXPECT_EQ(l.payload->h, engines->reach.hosts);
        } else {
            // None of these was ever published, so a record here could only come from
            // republishing.
            EXPECT_EQ(lookup(c.linkID).kind, Kind::expired);
        }
    }
    // A done transfer keeps the record of its last publish.
    EXPECT_EQ(lookup(done.linkID).payload->p, 8460);
    EXPECT_EQ(lookup(*host.linkID).payload->k, QStringLiteral("sync"));
}

TEST_F(AppModelTest, SignedOutPublishesNothing)
{
    const OutgoingTransfer t = transfer();
    engines->sent = { t };
    engines->syncs = { share(SyncShare::Role::host) };
    // The transfer and the share stay in the engines, so only the missing sign-in can hold back
    // the writes.
    account->signOut();
    EXPECT_EQ(run(model->publish(t)), QStringLiteral("Sign in to make a link."));
    EXPECT_EQ(run(model->publish(engines->syncs[0])), QStringLiteral("Sign in to make a link."));
    model->unpublish(t);
    model->republishAll();
    // Republishing stops before it reaches the receiving links as well.
    EXPECT_EQ(engines->receivingLinksRepublished, 0);
    // Gives a request that was started by mistake the chance to go out before the log is read.
    QCoreApplication::processEvents();
    EXPECT_FALSE(linkd.log().contains("/links/"));
}

TEST_F(AppModelTest, ShareWithoutLinkAndRefusedWrites)
{
    SyncShare noLink = share(SyncShare::Role::host);
    noLink.linkID = std::nullopt;
    // The user is signed in here: a share without a link id gets the same sentence as a missing
    // sign-in.
    EXPECT_EQ(run(model->publish(noLink)), QStringLiteral("Sign in to make a link."));

    // Someone else's record under the same id cannot be overwritten.
    const auto bo = other("bo@example.com");
    const OutgoingTransfer t = transfer();
    const Links::Entry theirs { bo.uid, "ks1:e30", "Bo", "Theirs", 1, std::nullopt };
    // Bo writes the record with his own token. It has to succeed, or the publish below would find
    // the id free.
    ASSERT_EQ(
        linkd.send("PUT", "/links/" + t.linkID + ".json?auth=" + bo.idToken, wirejson::encode(theirs.toJson())).status,
        200);
    // A write refused by the database comes back as a sentence about its rules, and the check
    // after it makes sure that Bo is still the owner.
    EXPECT_EQ(run(model->publish(t)),
        QStringLiteral("The database rules don’t allow links yet (see firebase/database.rules.json)."));
    EXPECT_EQ(Links::Entry::fromJson(*record(t.linkID))->owner, bo.uid);
}

// Inbox service and pushes

TEST_F(AppModelTest, TransferIsPushedToEachRecipientButOneself)
{
    const auto bo = other("bo@example.com");
    const auto cy = other("cy@example.com");
    // Addresses are compared without regard to case: Bo's still reaches his inbox, and the user's
    // own is recognised and left out.
    OutgoingTransfer t = transfer({ "Bo@Example.com", "ANN@EXAMPLE.COM", "cy@example.com" });
    // The result lists the recipients that could not be reached, so an empty list is the good
    // outcome. The user's own address is not reported as a failure.
    EXPECT_EQ(run(model->postToInboxes(t)), QStringList());
    EXPECT_EQ(inboxProjects(bo), QStringList { "Spring catalogue" });
    EXPECT_EQ(inboxProjects(cy), QStringList { "Spring catalogue" });
    EXPECT_EQ(inboxProjects(me), QStringList());

    const auto list = run(Inbox::pending(bo.email, bo.idToken));
    const InboxItem& got = list->at(0).item;
    EXPECT_EQ(got.link, t.linkID);
    EXPECT_EQ(got.from, QStringLiteral("Ann Lee"));
    EXPECT_EQ(got.company, QStringLiteral("Lee & Co"));
    EXPECT_EQ(got.details, QStringLiteral("All the photos."));
    EXPECT_EQ(got.bytes, 2048);
    EXPECT_EQ(got.files, 2);
    EXPECT_EQ(got.email, QStringLiteral("ann@example.com"));
    // Set only when somebody passes on another person's package; this one comes from its sender.
    EXPECT_FALSE(got.via);
    // No contact is noted by this posting.
    EXPECT_TRUE(model->contacts().all().empty());

    // A shared folder describes itself.
    SyncShare s = share(SyncShare::Role::host);
    s.recipients = { "cy@example.com", "ann@example.com" };
    s.readWrite = true;
    run(model->postToInboxes(s));
    const auto cyList = run(Inbox::pending(cy.email, cy.idToken));
    ASSERT_EQ(cyList->size(), 2u);
    EXPECT_EQ(cyList->at(1).item.details, QStringLiteral("Synced folder (read & write)"));
    // A folder has no fixed contents, so its item carries no size, and unlike a transfer's item it
    // has no sender address.
    EXPECT_EQ(cyList->at(1).item.bytes, 0);
    EXPECT_FALSE(cyList->at(1).item.email);
}

TEST_F(AppModelTest, FailedPushesNameTheirRecipients)
{
    const auto bo = other("bo@example.com");
    OutgoingTransfer t = transfer({ "bo@example.com" });
    engines->sent = { t };
    // Addresses the database cannot hold a key for.
    const QStringList recipients { "BO@example.com", "x#y@example.com", "ann@example.com", "a[b]@example.com" };
    // The failed addresses are named in the order they were given. The user's own is neither
    // pushed to nor counted as a failure.
    EXPECT_EQ(run(model->push(t.id, recipients)),
        QStringLiteral(
            "Couldn’t push to x#y@example.com, a[b]@example.com. Check this computer is online and try again."));
    // The differently cased address was already listed; the others were added.
    EXPECT_EQ(engines->sent[0].recipients,
        (QStringList { "bo@example.com", "x#y@example.com", "ann@example.com", "a[b]@example.com" }));
    // One save covers all the added recipients.
    EXPECT_EQ(engines->saves, 1);
    EXPECT_EQ(inboxProjects(bo), QStringList { "Spring catalogue" });
    // Pushed recipients become contacts.
    ASSERT_EQ(model->contacts().all().size(), 1u);
    // Four addresses went in and one was delivered to, so there is one contact with a count of 1.
    // Failed addresses and the user's own make none.
    EXPECT_EQ(model->contacts().all()[0].sent, 1);

    EXPECT_EQ(run(model->postToInboxes(engines->sent[0])), (QStringList { "x#y@example.com", "a[b]@example.com" }));
    EXPECT_EQ(run(model->push(QUuid::createUuid(), { "bo@example.com" })), QStringLiteral("That package is gone."));

    // A package received as a code has no link id, so there is nothing to put into an inbox item.
    // An id that isn't in the list gets the same answer below.
    IncomingTransfer fromCode;
    fromCode.id = QUuid::createUuid();
    engines->received = { fromCode };
    const QString longCode
        = QStringLiteral("This package came as a long code, so it can’t be pushed. Use Forward instead.");
    EXPECT_EQ(run(model->pushIncoming(fromCode.id, { "bo@example.com" })), longCode);
    EXPECT_EQ(run(model->pushIncoming(QUuid::createUuid(), { "bo@example.com" })), longCode);

    // Without a token.
    ASSERT_TRUE(linkd.stop());
    // Two hours on, the token from signing in has run out, and with linkd stopped no new one can
    // be fetched.
    platform::Clock::setManual(platform::Clock::now().adding(7200));
    EXPECT_EQ(run(model->push(t.id, { "bo@example.com" })),
        QStringLiteral("Couldn’t reach Kestrove’s server. Is this computer online?"));
    // Without a token the list is empty although nothing was posted, so a caller can't read an
    // empty list as proof of delivery.
    EXPECT_EQ(run(model->postToInboxes(t)), QStringList());
}

TEST_F(AppModelTest, PushWhileSignedOutStillAddsRecipients)
{
    OutgoingTransfer t = transfer({ "bo@example.com" });
    engines->sent = { t };
    account->signOut();
    EXPECT_EQ(run(model->push(t.id, { "cy@example.com" })),
        QStringLiteral("Sign in (Kestrove ▸ Settings ▸ Account) to push packages."));
    // The new address is kept and saved although the push failed, so recipients are added before
    // the sign-in is checked.
    EXPECT_EQ(engines->sent[0].recipients, (QStringList { "bo@example.com", "cy@example.com" }));
    EXPECT_EQ(engines->saves, 1);
    EXPECT_EQ(run(model->postToInboxes(t)), QStringList());
}

TEST_F(AppModelTest, ReceivedPackageIsPassedOnWithTheSenderDetails)
{
    const auto cy = other("cy@example.com");
    IncomingTransfer in;
    in.id = QUuid::createUuid();
    in.linkID = Links::newID();
    in.fromName = QStringLiteral("Bo");
    // Set but empty, to check that it arrives as an empty company and not as a missing one.
    in.company = QStringLiteral("");
    in.fromEmail = QStringLiteral("bo@example.com");
    in.project = QStringLiteral("Raw files");
    in.totalBytes = 123456;
    in.fileCount = 7;
    engines->received = { in };
    EXPECT_EQ(run(model->pushIncoming(in.id, { "cy@example.com" })), std::nullopt);
    const auto list = run(Inbox::pending(cy.email, cy.idToken));
    ASSERT_EQ(list->size(), 1u);
    const InboxItem& got = list->at(0).item;
    // The item carries the original link, so the recipient fetches the package from the first
    // sender.
    EXPECT_EQ(got.link, *in.linkID);
    EXPECT_EQ(got.company, QString(""));
    // The address stays that of the first sender; the user who passes the package on appears only
    // in via.
    EXPECT_EQ(got.email, QStringLiteral("bo@example.com"));
    EXPECT_EQ(got.bytes, 123456);
    EXPECT_EQ(got.files, 7);
    EXPECT_EQ(got.via, QStringLiteral("Ann Lee"));
}

TEST_F(AppModelTest, InboxCheckOpensNewItemsOldestFirst)
{
    const auto bo = other("bo@example.com");
    const double now = platform::Clock::now().seconds;
    const OutgoingTransfer mine = transfer();
    engines->sent = { mine };
    // This link already belongs to a received transfer, so opening it again must not announce it
    // as new.
    const QString present = Links::newID();
    IncomingTransfer already;
    already.id = QUuid::createUuid();
    already.linkID = present;
    engines->received = { already };
    const QString offline = Links::newID();
    const QString expired = Links::newID();
    const QString fresh = Links::newID();
    const QString later = Links::newID();

    InboxItem rich = item(fresh, "Fresh", now - 50);
    rich.files = 1;
    rich.bytes = 2048;
    rich.via = QStringLiteral("Dee");
    InboxItem plural = item(later, "Later", now - 10);
    plural.files = 3;
    plural.email = std::nullopt;
    // Posted out of order on purpose. By creation time they run Own, Fresh, Offline, Present,
    // Expired, Later, Fresh again, at 60, 50, 40, 30, 20, 10 and 5 seconds before now.
    const InboxItem items[] = { plural, item(offline, "Offline", now - 40), item(mine.linkID, "Own", now - 60), rich,
        item(present, "Present", now - 30), item(expired, "Expired", now - 20), item(fresh, "Fresh again", now - 5) };
    for (const InboxItem& i : items)
        run(Inbox::post(i, me.email, bo.idToken));

    using Problem = Links::OpenProblem;
    engines->opener = [&](const QString& link) -> std::optional<Problem> {
        // What is retried follows the kind of the problem, whatever its sentence says.
        if (link == offline)
            return Problem { Problem::Kind::offline, QStringLiteral("Couldn’t check that link.") };
        if (link == expired)
            return Problem { Problem::Kind::expired, QStringLiteral("Expired. Is this computer online?") };
        return std::nullopt;
    };
    model->checkInbox();
    // The flag is up as soon as the call returns, so waiting for it to drop cannot end before the
    // check has begun.
    EXPECT_TRUE(model->checkingInbox());
    ASSERT_TRUE(waitFor([&] { return !model->checkingInbox(); }));

    // Oldest first and without the user's own link. The link already present and the repeated one
    // are still opened.
    EXPECT_EQ(engines->opened, (QStringList { fresh, offline, present, expired, later, fresh }));
    // Of the four opens that succeed, Present and Fresh again were already in the list, so only
    // Fresh and Later are announced.
    ASSERT_EQ(engines->notifications.size(), 2u);
    EXPECT_EQ(engines->notifications[0].first, QStringLiteral("Bo is sending you a package"));
    // The parts are the project, the number of files, the size and who passed it on, with 2048
    // bytes written as 2 KB. A part without a value is dropped, as the next notification shows.
    EXPECT_EQ(engines->notifications[0].second, QStringLiteral("Fresh · 1 file · 2 KB · passed on by Dee"));
    EXPECT_EQ(engines->notifications[1].second, QStringLiteral("Later · 3 files"));
    EXPECT_EQ(engines->saves, 1);
    // Seven items were posted and all but Offline are settled: the user's own and the expired one
    // count as seen too.
    EXPECT_EQ(Inbox::seen().size(), 6);
    // Senders of handled items are contacts, received from.
    ASSERT_EQ(model->contacts().all().size(), 1u);
    // Matches the four opens that succeed: Fresh, Present, Later and Fresh again.
    EXPECT_EQ(model->contacts().all()[0].received, 4);
    EXPECT_EQ(model->contacts().all()[0].company, QStringLiteral("Acme"));

    // The item that met an unreachable database is tried again; the rest stay handled.
    engines->opener = nullptr;
    model->checkInbox();
    ASSERT_TRUE(waitFor([&] { return !model->checkingInbox(); }));
    // The first six entries belong to the first check, so this one opened a single link.
    EXPECT_EQ(engines->opened.mid(6), QStringList { offline });
    EXPECT_EQ(engines->notifications.size(), 3u);
    // With no files and no bytes only the project is left.
    EXPECT_EQ(engines->notifications[2].second, QStringLiteral("Offline"));
    EXPECT_EQ(engines->saves, 2);

    // Nothing new: still saved. Asked again while it runs, it checks once
    // more when it ends (a push may have landed after it read the inbox).
    model->checkInbox();
    // The first call starts a check. This one and the next arrive while it runs and together ask
    // for just one more, so the saves go from 2 to 4 and not to 5.
    model->checkInbox();
    model->checkInbox();
    ASSERT_TRUE(waitFor([&] { return !model->checkingInbox(); }));
    EXPECT_EQ(engines->opened.size(), 7);
    EXPECT_EQ(engines->saves, 4);
}

TEST_F(AppModelTest, UnreadableInboxLeavesEverythingAlone)
{
    ASSERT_TRUE(linkd.stop());
    model->checkInbox();
    ASSERT_TRUE(waitFor([&] { return !model->checkingInbox(); }));
    // A check that reads the inbox saves even when nothing is new, so zero saves means that this
    // one stopped at the failed read.
    EXPECT_EQ(engines->saves, 0);
    account->signOut();
    model->checkInbox();
    // Without a sign-in no check begins, so the flag is down straight after the call.
    EXPECT_FALSE(model->checkingInbox());
}

TEST_F(AppModelTest, InboxIsFollowedByItsStreamAndPolled)
{
    const auto bo = other("bo@example.com");
    model->listenToInbox();
    ASSERT_TRUE(model->inboxStream());
    ASSERT_TRUE(model->inboxPoll());
    // In milliseconds, so the inbox is also read every five minutes in case the stream misses
    // something.
    EXPECT_EQ(model->inboxPoll()->interval(), 300'000);
    EXPECT_TRUE(model->inboxPoll()->isActive());
    // Waits for the check that starting to listen brings about, so that the one below can be put
    // down to the new item.
    ASSERT_TRUE(waitFor([&] { return engines->saves >= 1 && !model->checkingInbox(); }));

    // A push lands in the inbox: the stream's event triggers a check.
    const QString link = Links::newID();
    run(Inbox::post(item(link, "Pushed", platform::Clock::now().seconds), me.email, bo.idToken));
    ASSERT_TRUE(waitFor([&] { return engines->opened.contains(link); }));

    // The poll checks too.
    ASSERT_TRUE(waitFor([&] { return !model->checkingInbox(); }));
    // A finished check saves even with nothing new, so the number of saves serves as a counter of
    // checks.
    const int saves = engines->saves;
    // Sends the timer's signal by name instead of waiting five minutes for it.
    QMetaObject::invokeMethod(model->inboxPoll(), "timeout");
    ASSERT_TRUE(waitFor([&] { return engines->saves > saves; }));

    // Listening again replaces both: the old ones go away (watched through
    // guarded pointers, since a new object may take a freed one's address).
    const QPointer<Cloud::Listener> stream = model->inboxStream();
    const QPointer<QTimer> poll = model->inboxPoll();
    model->listenToInbox();
    // Objects given to deleteLater() go away only when this event is delivered, so it is delivered
    // here before the guarded pointers are read.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(stream.isNull());
    EXPECT_TRUE(poll.isNull());
    ASSERT_TRUE(model->inboxStream());
    ASSERT_TRUE(model->inboxPoll());
    EXPECT_TRUE(model->inboxPoll()->isActive());
    // The check it started ends before the test does.
    EXPECT_TRUE(waitFor([&] { return !model->checkingInbox(); }));
}

TEST_F(AppModelTest, DisplayNameFallsBack)
{
    EXPECT_EQ(model->displayName(), QStringLiteral("Ann Lee"));
    // An account that never signed in has no name.
    account->signOut();
    // A new account built after the sign-out, so no name is left from the earlier one.
    Account fresh;
    ASSERT_TRUE(fresh.name().isEmpty());
    class NoEngines : public FakeEngines { };
    AppModel other(&fresh, std::make_unique<NoEngines>());
    // With neither an account name nor a recent one there is still some name to show. Its text is
    // left open, since it may depend on the computer.
    EXPECT_FALSE(other.displayName().isEmpty());
    // A name used recently comes before that last resort, but after the account's own.
    Recents::add("Annie", Recents::Field::name);
    EXPECT_EQ(other.displayName(), QStringLiteral("Annie"));
}

} // namespace
