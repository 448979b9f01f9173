/*
 * Runs the port mapper against fake routers and fake address echo services on loopback and checks
 * what it tells the user about being reachable. Rig owns the fakes, turns their ports and some
 * shared switches into a mapper configuration, and counts the mapper's two signals, so a test sets
 * the scene, calls make(), starts the mapper and waits for a numbered pass. Tests that need a
 * second pass change the fakes or shared values in between and call refresh() or start() again.
 * The remaining tests call the static helpers directly: address lookup, address checks,
 * classification, method names and configuration parsing.
 */
#include "fakes/fake_echo_service.h"
#include "fakes/fake_nat_pmp_gateway.h"
#include "fakes/fake_upnp_gateway.h"
#include "net/port_mapper.h"
#include "platform/clock.h"
#include "platform/user_defaults.h"
#include "support/test_config.h"
#include "support/wait_for.h"

#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>

using fakes::FakeEchoService;
using fakes::FakeNatPmpGateway;
using fakes::FakeUpnpGateway;
using Method = PortMapper::Method;
using Reachability = PortMapper::Reachability;

namespace {

const QString notOpenedAdvice = QStringLiteral(
    "Receiving works at full speed. Sending also works whenever the other person’s computer can be reached — "
    "Kestrove asks it to connect to you instead. To make this computer reachable too, turn on “UPnP” or “NAT-PMP” "
    "in your router’s settings (often under Advanced or NAT), then click Check Again. Or forward TCP port %1 to %2.");
const QString readyAdvice = QStringLiteral("Nothing to set up. Sending and receiving go at full speed.");
const QString doubleRouterAdvice = QStringLiteral(
    "Receiving works at full speed, and sending works when the other person’s computer can be reached — Kestrove "
    "asks it to connect to you. To fix it fully: put your internet provider’s modem in “bridge mode”, or turn on "
    "UPnP on both routers.");
const QString providerSharedAdvice = QStringLiteral(
    "Receiving works at full speed, and sending works when the other person’s computer can be reached — Kestrove "
    "asks it to connect to you. If you send a lot, ask your provider for a “public IP address” (many give one free "
    "on request).");
const QString firewallAdvice = QStringLiteral(
    "Receiving works at full speed, but other computers can’t connect to this one. Open System Settings ▸ Network ▸ "
    "Firewall ▸ Options…, set Kestrove to “Allow incoming connections” (and turn off “Block all incoming "
    "connections”), then click Check Again.");

// A list that tests change between passes while pool threads read it.
class SharedList {
public:
    explicit SharedList(QStringList v = {})
        : value_(std::move(v))
    {
    }
    void set(QStringList v)
    {
        std::lock_guard lock(mutex_);
        value_ = std::move(v);
    }
    // Returns a copy made under the lock, so the caller can go on reading its list while a test
    // calls set() for the next pass.
    QStringList get() const
    {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    // Mutable because get() is const and still has to lock.
    mutable std::mutex mutex_;
    QStringList value_;
};

// The defaults describe a working service, so a plain {} in a test's list stands for one that
// answers 203.0.113.7. The newline at the end makes the mapper trim the reply before it judges the
// address.
struct EchoSetup {
    FakeEchoService::Mode mode = FakeEchoService::Mode::answer;
    QString body = QStringLiteral("203.0.113.7\n");
};

// A router on loopback (NAT-PMP and UPnP fakes), echo services, and a mapper
// wired to them with short waits. Nothing leaves the loopback interface.
struct Rig {
    // Members are destroyed in reverse order, so the mapper, declared further down, goes away
    // before the router and echo fakes it talks to. Keep the fakes above it.
    FakeNatPmpGateway natpmp;
    FakeUpnpGateway upnp;
    std::vector<std::unique_ptr<FakeEchoService>> echoes;
    // Held by shared pointer because the configuration's callbacks keep their own copy of the
    // pointer. A test can change the value after make() and the next call sees it, and a callback
    // still running on a pool thread does not depend on the Rig being alive.
    std::shared_ptr<SharedList> localIPv4 = std::make_shared<SharedList>(QStringList { "192.168.1.20" });
    std::shared_ptr<SharedList> globalIPv6 = std::make_shared<SharedList>();
    std::shared_ptr<std::atomic<bool>> firewall = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> callbackTestDir = std::make_shared<std::atomic<bool>>(false);
    // config() copies this flag into the gateway callback, so it must be set before make(). A
    // later change has no effect, unlike the shared values above, which are read again at each
    // call.
    bool hasGateway = true;
    std::unique_ptr<PortMapper> mapper;
    int changes = 0;
    int passes = 0;

    Rig(FakeNatPmpGateway::Settings n, FakeUpnpGateway::Settings u, std::vector<EchoSetup> e)
        : natpmp(n)
        , upnp(u)
    {
        // Paths repeat with i % 3, so three services get "/", "/ip" and "/". The mix checks that
        // the mapper requests the path in each URL and not just the root.
        const char* paths[] = { "/", "/ip", "/" };
        for (size_t i = 0; i < e.size(); ++i) {
            echoes.push_back(std::make_unique<FakeEchoService>(e[i].body, QString::fromLatin1(paths[i % 3])));
            echoes.back()->setMode(e[i].mode);
        }
    }

    // Takes the ports and URLs from the running fakes, so it describes the Rig as it is at the
    // moment of the call. The short timeouts limit how long a silent fake can hold up a pass.
    PortMapper::Config config() const
    {
        PortMapper::Config c;
        // With no value returned the mapper has no router to ask; otherwise the loopback address
        // sends its NAT-PMP requests to the fake.
        c.gateway = [has = hasGateway]() -> std::optional<QString> {
            if (!has)
                return std::nullopt;
            return QStringLiteral("127.0.0.1");
        };
        c.natpmp = { natpmp.port(), 0.5 };
        c.upnp.ssdpHost = QStringLiteral("127.0.0.1");
        c.upnp.ssdpPort = upnp.ssdpPort();
        c.upnp.searchTimeout = 0.5;
        c.upnp.requestTimeoutMs = 2000;
        c.upnp.waitMs = 3000;
        c.upnp.localIPv4Addresses = [l = localIPv4] { return l->get(); };
        c.upnp.globalIPv6Addresses = [g = globalIPv6] { return g->get(); };
        c.upnp.ipv6Gateway = [] { return std::optional<QString>("::1"); }; // the fake's IPv6 side
        for (const auto& e : echoes)
            c.echoServices.append(e->url());
        c.echoTimeoutMs = 2000;
        c.firewallBlocksApp = [f = firewall] { return f->load(); };
        c.callbackTestDirInUse = [t = callbackTestDir] { return t->load(); };
        return c;
    }

    // Builds the mapper from the current state of the Rig and connects the counters before the
    // caller can start a pass, so no signal is missed. The lambdas hold this, so the Rig must stay
    // where it is. The mapper is not started here, which lets a test look at the state before the
    // first pass.
    PortMapper& make()
    {
        mapper = std::make_unique<PortMapper>(config());
        QObject::connect(mapper.get(), &PortMapper::reachChanged, [this] { ++changes; });
        QObject::connect(mapper.get(), &PortMapper::passFinished, [this] { ++passes; });
        return *mapper;
    }

    // Waits for the pass count to reach n; a pass against silent fakes ends within a few seconds.
    bool passed(int n)
    {
        // Counts are totals since the Rig was made, not since the last call: after the first pass
        // and one refresh() a test waits for passed(2). Comparing with >= makes the wait succeed
        // at once if the pass is already over. On timeout it returns false, and the callers stop
        // their test there.
        return testsupport::waitFor([&] { return passes >= n; }, 30000);
    }
};

// Builds a gateway that reports a.b.c.d as its external address. With externalPort left at 0 the
// fake grants the port that was asked for, so a request for 8460 ends as 8460; with 40000 the
// mapper has to report 40000.
FakeNatPmpGateway::Settings natpmpAnswering(quint8 a, quint8 b, quint8 c, quint8 d, quint16 externalPort = 0)
{
    FakeNatPmpGateway::Settings s;
    s.externalIP[0] = a;
    s.externalIP[1] = b;
    s.externalIP[2] = c;
    s.externalIP[3] = d;
    s.externalPort = externalPort;
    return s;
}

// Changes only how mapping requests are met; the other settings keep the fake's defaults.
FakeNatPmpGateway::Settings natpmpIn(FakeNatPmpGateway::Mode mode)
{
    FakeNatPmpGateway::Settings s;
    s.map = mode;
    return s;
}

// Starts at the call and carries on after the caller drops the returned task, so the list is taken
// by value to live in the coroutine. The two pointers must stay valid until done is set, which
// happens last so that a caller who sees done can read the result.
QCoro::Task<> lookUp(QStringList services, std::optional<QString>* result, bool* done)
{
    *result = co_await PortMapper::lookUpPublicAddress(services, 2000);
    *done = true;
}

// With no search versions to answer, the fake stays quiet and the mapper finds no UPnP router.
// Tests use it to leave NAT-PMP as the only way to open the IPv4 port.
FakeUpnpGateway::Settings upnpSilent()
{
    FakeUpnpGateway::Settings s;
    s.answeredVersions = {};
    return s;
}

} // namespace

// Each row gets its own Rig and a single pass, and all visible results of that pass are checked
// together, so a change to one rule shows up in status, advice and reachability at once.
TEST(PortMapper, WholePassesAgainstFakeRouters)
{
    using NMode = FakeNatPmpGateway::Mode;
    using EMode = FakeEchoService::Mode;
    // Rows are filled by position, so a new field in the middle shifts the values in all rows.
    // Fields above the "expected" mark set up the Rig; those below are compared after the pass.
    struct Case {
        const char* name;
        FakeNatPmpGateway::Settings natpmp;
        FakeUpnpGateway::Settings upnp;
        std::vector<EchoSetup> echoes;
        QStringList globalIPv6 = {};
        bool firewall = false;
        bool gateway = true;
        // expected
        std::optional<QString> publicAddress;
        // The port others would have to use. It is 8460 even when nothing was mapped, since a
        // forwarding made by hand would use the same number, and differs only when the router
        // picked another one.
        std::optional<quint16> publicPort;
        std::optional<Method> method;
        // The address the router that made the mapping reports for itself; empty in the rows where
        // no mapping was made.
        std::optional<QString> routerAddress;
        Reachability reachability;
        QString status;
        QString advice;
        bool mightBeReachable;
        // The default false fits rows without an IPv6 address. An empty value means something
        // else, that there is an address but no router vouched for it, and is checked in
        // OnChangeFollowsAddressPortAndIPv6Changes.
        std::optional<bool> ipv6Open = false;
    };
    // Answers only searches for version 2 and gives its control URL without a host, so the mapper
    // must search for that version too and complete the URL from the place it got the description.
    FakeUpnpGateway::Settings igd2Relative;
    igd2Relative.answeredVersions = { 2 };
    igd2Relative.relativeControlURL = true;
    igd2Relative.services = { QStringLiteral("urn:schemas-upnp-org:service:WANIPConnection:2") };
    FakeUpnpGateway::Settings upnpPublicLooking;
    upnpPublicLooking.externalIP = QStringLiteral("198.51.100.20");
    FakeUpnpGateway::Settings firewallOnly; // no WAN service, only the IPv6 firewall
    firewallOnly.services = {};
    firewallOnly.ipv6Firewall = true;
    firewallOnly.pinholeIDs = { true };
    // Both strangers answer ahead of the real gateway. NAT-PMP also refuses to map, so the
    // expected address has to arrive through the real UPnP gateway.
    FakeUpnpGateway::Settings strangerUpnp;
    strangerUpnp.strangerFirst = true;
    FakeNatPmpGateway::Settings strangerNatpmp = natpmpIn(NMode::refuse);
    strangerNatpmp.strangerFirst = true;

    const QString silentNotOpened
        = QStringLiteral("Public address 203.0.113.7. Your router didn’t open port 8460 automatically.");
    const QString upnpReady = QStringLiteral("Reachable at 203.0.113.7 (port 8460 opened on your router by UPnP)");
    const std::vector<EchoSetup> echo { {} };
    // Three ways of getting no address: a refused request, no reply and an empty reply. The mapper
    // must get past all of them, which leaves the router's own word as the only source.
    const std::vector<EchoSetup> noEcho { { EMode::refuse }, { EMode::silent }, { EMode::answer, "" } };

    const Case cases[] = {
        { "NAT-PMP maps, router chooses the port", natpmpAnswering(203, 0, 113, 7, 40000), upnpSilent(), echo, {},
            false, true, "203.0.113.7", 40000, Method::natpmp, "203.0.113.7", Reachability::ready,
            "Reachable at 203.0.113.7, port 40000 (your router chose it; it leads to this computer’s port 8460, via "
            "NAT-PMP)",
            readyAdvice, true },
        { "NAT-PMP maps the same port", natpmpAnswering(203, 0, 113, 7), upnpSilent(), echo, {}, false, true,
            "203.0.113.7", 8460, Method::natpmp, "203.0.113.7", Reachability::ready,
            "Reachable at 203.0.113.7 (port 8460 opened on your router by NAT-PMP)", readyAdvice, true },
        { "NAT-PMP refused, then UPnP maps", natpmpIn(NMode::refuse), {}, echo, {}, false, true, "203.0.113.7", 8460,
            Method::upnp, "203.0.113.7", Reachability::ready, upnpReady, readyAdvice, true },
        { "UPnP with an IGD:2 gateway and a relative control URL", natpmpIn(NMode::silent), igd2Relative, echo, {},
            false, true, "203.0.113.7", 8460, Method::upnp, "203.0.113.7", Reachability::ready, upnpReady, readyAdvice,
            true },
        { "both silent", natpmpIn(NMode::silent), upnpSilent(), echo, {}, false, true, "203.0.113.7", 8460,
            std::nullopt, std::nullopt, Reachability::notOpened, silentNotOpened,
            notOpenedAdvice.arg(8460).arg("192.168.1.20"), true },
        { "lying echo services are skipped", natpmpAnswering(203, 0, 113, 7), upnpSilent(),
            { { EMode::answer, "a.b.c.d" }, { EMode::answer, "203.0.113.300" }, { EMode::answer, " 203.0.113.7\r\n" } },
            {}, false, true, "203.0.113.7", 8460, Method::natpmp, "203.0.113.7", Reachability::ready,
            "Reachable at 203.0.113.7 (port 8460 opened on your router by NAT-PMP)", readyAdvice, true },
        { "only lies and silence: offline", natpmpIn(NMode::silent), upnpSilent(),
            { { EMode::answer, "198.51.100.1.5" }, { EMode::silent }, { EMode::answer, "<p>198.51.100.1</p>" } }, {},
            false, true, std::nullopt, 8460, std::nullopt, std::nullopt, Reachability::offline,
            "Couldn’t find this computer’s internet address.", "", false },
        { "refusing and silent echo services, then one that answers", natpmpIn(NMode::silent), upnpSilent(),
            { { EMode::refuse }, { EMode::silent }, {} }, {}, false, true, "203.0.113.7", 8460, std::nullopt,
            std::nullopt, Reachability::notOpened, silentNotOpened, notOpenedAdvice.arg(8460).arg("192.168.1.20"),
            true },
        { "no echo, NAT-PMP reports a shared address: offline", natpmpAnswering(100, 64, 3, 4), upnpSilent(), noEcho,
            {}, false, true, std::nullopt, 8460, Method::natpmp, "100.64.3.4", Reachability::offline,
            "Couldn’t find this computer’s internet address.", "", false },
        { "no echo, UPnP reports a public-looking address", natpmpIn(NMode::refuse), upnpPublicLooking, noEcho, {},
            false, true, "198.51.100.20", 8460, Method::upnp, "198.51.100.20", Reachability::ready,
            "Reachable at 198.51.100.20 (port 8460 opened on your router by UPnP)", readyAdvice, true },
        { "router behind another router", natpmpAnswering(192, 168, 0, 2), upnpSilent(), echo, {}, false, true,
            "203.0.113.7", 8460, Method::natpmp, "192.168.0.2", Reachability::doubleRouter,
            "Internet address 203.0.113.7", doubleRouterAdvice, false },
        { "provider-shared address", natpmpAnswering(100, 70, 0, 1), upnpSilent(), echo, {}, false, true, "203.0.113.7",
            8460, Method::natpmp, "100.70.0.1", Reachability::providerShared, "Internet address 203.0.113.7",
            providerSharedAdvice, false },
        { "application firewall blocks; the IPv6 note stays", natpmpAnswering(203, 0, 113, 7), firewallOnly, echo,
            { "::1" }, true, true, "203.0.113.7", 8460, Method::natpmp, "203.0.113.7", Reachability::firewall,
            "Reachable at 203.0.113.7 (port 8460 opened on your router by NAT-PMP) · Open over IPv6", firewallAdvice,
            false, true },
        { "IPv6 pinhole while IPv4 is not opened", natpmpIn(NMode::silent), firewallOnly, echo, { "::1" }, false, true,
            "203.0.113.7", 8460, std::nullopt, std::nullopt, Reachability::notOpened,
            silentNotOpened + " · Open over IPv6", notOpenedAdvice.arg(8460).arg("192.168.1.20"), true, true },
        { "IPv6 pinhole without a public IPv4 address", natpmpAnswering(192, 168, 0, 2), firewallOnly, noEcho,
            { "::1" }, false, true, std::nullopt, 8460, Method::natpmp, "192.168.0.2", Reachability::offline,
            "Couldn’t find this computer’s internet address. · Open over IPv6", "", false, true },
        { "no default gateway", natpmpAnswering(203, 0, 113, 7), {}, echo, {}, false, false, "203.0.113.7", 8460,
            std::nullopt, std::nullopt, Reachability::notOpened, silentNotOpened,
            notOpenedAdvice.arg(8460).arg("192.168.1.20"), true },
        { "strangers cannot set the router address", strangerNatpmp, strangerUpnp, noEcho, {}, false, true,
            "203.0.113.7", 8460, Method::upnp, "203.0.113.7", Reachability::ready, upnpReady, readyAdvice, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.natpmp, c.upnp, c.echoes);
        rig.globalIPv6->set(c.globalIPv6);
        *rig.firewall = c.firewall;
        // Has to come before make(), which copies the flag.
        rig.hasGateway = c.gateway;
        PortMapper& m = rig.make();
        m.start(8460);
        // A failed ASSERT leaves the whole test, so later rows do not run after a pass that times
        // out; the EXPECT lines below let the loop go on.
        ASSERT_TRUE(rig.passed(1));
        EXPECT_EQ(m.publicAddress(), c.publicAddress);
        EXPECT_EQ(m.publicPort(), c.publicPort);
        EXPECT_EQ(m.method(), c.method);
        EXPECT_EQ(m.routerAddress(), c.routerAddress);
        EXPECT_EQ(m.reachability(), c.reachability);
        EXPECT_EQ(m.status(), c.status);
        EXPECT_EQ(m.advice(), c.advice);
        EXPECT_EQ(m.mightBeReachable(), c.mightBeReachable);
        EXPECT_EQ(m.ipv6Open(), c.ipv6Open);
        EXPECT_EQ(rig.changes, 1); // the first pass always reports: there was no public port before
        // Both fakes would answer in this row, so empty logs show that the mapper sent nothing,
        // not that the replies were lost.
        if (!c.gateway) {
            EXPECT_TRUE(rig.natpmp.requests().empty());
            EXPECT_TRUE(rig.upnp.searches().empty());
        }
        // Ignoring the stranger's data is not enough: its description must not even be fetched.
        if (c.upnp.strangerFirst) {
            EXPECT_EQ(rig.upnp.strangerFetches(), 0);
        }
    }
}

TEST(PortMapper, InitialStateAndAPassThatNeverBlocksTheMainThread)
{
    FakeNatPmpGateway::Settings n = natpmpIn(FakeNatPmpGateway::Mode::silent);
    Rig rig(n, upnpSilent(), { {} });
    PortMapper::Config config = rig.config();
    // Longer than the Rig's 0.5 so that the pass spends noticeable time waiting for a router that
    // says nothing. The altered configuration is also why this test builds its own mapper instead
    // of calling make().
    config.natpmp.timeout = 1.5;
    PortMapper m(config);
    EXPECT_EQ(m.status(), "Checking…");
    EXPECT_EQ(m.reachability(), Reachability::checking);
    EXPECT_EQ(m.port(), 8460);
    EXPECT_EQ(m.advice(), "");
    EXPECT_FALSE(m.mightBeReachable()); // no public address and no IPv6 yet

    int passes = 0;
    QObject::connect(&m, &PortMapper::passFinished, [&] { ++passes; });
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    // A tick each 20 ms would give about 75 during a 1.5 second wait. Asking for just 5 leaves
    // room for a slow machine, yet a mapper that waited on the main thread would hold the timer
    // back and fail.
    tick.start(20);
    m.start(8460);
    EXPECT_EQ(m.status(), "Checking…"); // start returns before the router is asked
    ASSERT_TRUE(testsupport::waitFor([&] { return passes == 1; }, 15000));
    EXPECT_GE(ticks, 5); // the event loop ran all through the silent second
    EXPECT_EQ(m.reachability(), Reachability::notOpened);
}

// Separates passFinished, sent after each of the four passes, from reachChanged, whose count goes
// 1, 2, 3, 3.
TEST(PortMapper, OnChangeFollowsAddressPortAndIPv6Changes)
{
    Rig rig(natpmpIn(FakeNatPmpGateway::Mode::silent), upnpSilent(), { {} });
    PortMapper& m = rig.make();
    m.start(8460);
    ASSERT_TRUE(rig.passed(1));
    EXPECT_EQ(rig.changes, 1);
    EXPECT_TRUE(m.ipv6Addresses().isEmpty());

    // New address and a new IPv6 list: one call, and lastV6 keeps the old list.
    rig.echoes[0]->setBody("203.0.113.8");
    rig.globalIPv6->set({ "2001:db8::9" });
    m.refresh();
    ASSERT_TRUE(rig.passed(2));
    EXPECT_EQ(rig.changes, 2);
    EXPECT_EQ(m.publicAddress(), "203.0.113.8");
    EXPECT_EQ(m.ipv6Addresses(), QStringList { "2001:db8::9" });
    EXPECT_EQ(m.ipv6Open(), std::nullopt); // no router gave an assurance

    // Nothing new, but the list differs from the one last compared.
    m.refresh();
    ASSERT_TRUE(rig.passed(3));
    EXPECT_EQ(rig.changes, 3);

    // Address, port and IPv6 list now all equal the ones last compared, so the pass ends without a
    // change signal and the count stays at 3.
    m.refresh();
    ASSERT_TRUE(rig.passed(4));
    EXPECT_EQ(rig.changes, 3);
}

TEST(PortMapper, ConfirmationLastsADayUnlessTheAddressChanges)
{
    // Time stands still unless the test advances it, so the age of the confirmation is exact and
    // confirmedAt can be compared with now() for equality.
    platform::Clock::setManual(platform::Date::fromSecondsSince1970(1'700'000'000));
    Rig rig(natpmpAnswering(203, 0, 113, 7), upnpSilent(), { {} });
    PortMapper& m = rig.make();
    m.start(8460);
    ASSERT_TRUE(rig.passed(1));
    EXPECT_EQ(m.reachability(), Reachability::ready);

    const QString status = m.status();
    // Takes effect at once, with no pass in between: ready becomes confirmed while the status text
    // stays the same.
    m.confirmedFromOutside();
    EXPECT_EQ(m.reachability(), Reachability::confirmed);
    EXPECT_EQ(m.confirmedAt(), platform::Clock::now());
    EXPECT_EQ(m.status(), status);

    // Advances add up. The confirmation is 3600, 3660, 3720 and then 90120 seconds old at the four
    // steps, and the last is past the day of 86400. In the second step the address goes from .7 to
    // .8 and the result falls back to ready; in the third the address matches the previous pass,
    // and the recorded time still counts.
    struct Step {
        const char* name;
        double advance;
        quint8 lastByte; // of the public address the echo and the router report
        Reachability expected;
    };
    const Step steps[] = {
        { "an hour later, unchanged", 3600, 7, Reachability::confirmed },
        { "address changed", 60, 8, Reachability::ready },
        { "unchanged again, confirmation still recent", 60, 8, Reachability::confirmed },
        { "more than a day after the confirmation", 86400, 8, Reachability::ready },
    };
    int n = 1;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        platform::Clock::advance(s.advance);
        // Router and echo must change together. If only one moved to .8, the router would report a
        // different public address from the echo and the pass would end as providerShared instead
        // of ready.
        rig.natpmp.setSettings(natpmpAnswering(203, 0, 113, s.lastByte));
        rig.echoes[0]->setBody(QStringLiteral("203.0.113.%1").arg(s.lastByte));
        m.refresh();
        ASSERT_TRUE(rig.passed(++n));
        EXPECT_EQ(m.reachability(), s.expected);
    }
    // The clock is shared by the whole process, so later tests need the system time back.
    platform::Clock::useSystem();
}

// The mapper is not started, so it has no public address that the confirmation could apply to, and
// reachability has to stay at checking.
TEST(PortMapper, ConfirmationWithoutAPublicAddressOnlyRecordsTheTime)
{
    platform::Clock::setManual(platform::Date::fromSecondsSince1970(1'700'000'000));
    Rig rig(natpmpIn(FakeNatPmpGateway::Mode::silent), upnpSilent(), {});
    PortMapper& m = rig.make();
    m.confirmedFromOutside();
    EXPECT_EQ(m.confirmedAt(), platform::Clock::now());
    EXPECT_EQ(m.reachability(), Reachability::checking);
    EXPECT_EQ(m.status(), "Checking…");
    platform::Clock::useSystem();
}

TEST(PortMapper, APortChangeReleasesTheOldMapping)
{
    // Whichever method made the forwarding withdraws it: a UPnP forwarding
    // has no expiry and would otherwise lead to a port nobody listens on.
    const QString deletion = QStringLiteral(
        "<NewRemoteHost></NewRemoteHost><NewExternalPort>8460</NewExternalPort><NewProtocol>TCP</NewProtocol>");
    // In NAT-PMP a mapping request with external port 0 and lifetime 0 asks the router to delete
    // the mapping for that internal port.
    const QByteArray release = NatPmp::mapRequest(8460, 0, 0);
    for (const Method method : { Method::natpmp, Method::upnp }) {
        SCOPED_TRACE(PortMapper::rawValue(method).toStdString());
        // NAT-PMP is tried first, so it must refuse for the UPnP round to get its mapping. The
        // UPnP fake works in both rounds, which makes the check that it got no deletion in the
        // NAT-PMP round meaningful.
        Rig rig(method == Method::natpmp ? natpmpAnswering(203, 0, 113, 7) : natpmpIn(FakeNatPmpGateway::Mode::refuse),
            {}, { {} });
        PortMapper& m = rig.make();
        const auto released = [&] {
            const auto requests = rig.natpmp.requests();
            return std::find(requests.begin(), requests.end(), release) != requests.end();
        };
        // Judges the first DeletePortMapping action by its body, so a deletion that names another
        // port or protocol does not count.
        const auto deleted = [&] {
            for (const auto& a : rig.upnp.actions())
                if (a.name == u"DeletePortMapping")
                    return a.body.contains(deletion);
            return false;
        };
        m.start(8460);
        ASSERT_TRUE(rig.passed(1));
        ASSERT_EQ(m.method(), method);

        m.start(8460); // same port: nothing to release
        ASSERT_TRUE(rig.passed(2));
        EXPECT_FALSE(released());
        EXPECT_FALSE(deleted());

        m.start(9000);
        ASSERT_TRUE(rig.passed(3));
        if (method == Method::natpmp) {
            // Polled instead of checked once, because the withdrawal may reach the router after
            // the pass for the new port has finished.
            EXPECT_TRUE(testsupport::waitFor(released));
            EXPECT_FALSE(deleted());
        } else {
            EXPECT_TRUE(testsupport::waitFor(deleted));
            EXPECT_FALSE(released());
        }
        EXPECT_EQ(m.port(), 9000);
        EXPECT_EQ(m.status(),
            QStringLiteral("Reachable at 203.0.113.7 (port 9000 opened on your router by %1)")
                .arg(PortMapper::rawValue(method)));
    }
}

TEST(PortMapper, AdviceNamesThisComputerWithoutAPrivateAddress)
{
    Rig rig(natpmpIn(FakeNatPmpGateway::Mode::silent), upnpSilent(), { {} });
    // A public address on the computer itself is not one to forward to on a home network, so the
    // advice fills its second place with "this computer". Port 8461 shows that the first place
    // takes the started port and not the default 8460.
    rig.localIPv4->set({ "198.51.100.4" });
    PortMapper& m = rig.make();
    m.start(8461);
    ASSERT_TRUE(rig.passed(1));
    EXPECT_EQ(m.reachability(), Reachability::notOpened);
    EXPECT_EQ(m.advice(), notOpenedAdvice.arg(8461).arg("this computer"));
}

TEST(PortMapper, CallbackTestModeAssumesPeersCanReachUs)
{
    Rig rig(natpmpIn(FakeNatPmpGateway::Mode::silent), upnpSilent(), { { FakeEchoService::Mode::refuse } });
    PortMapper& m = rig.make();
    m.start(8460);
    ASSERT_TRUE(rig.passed(1));
    EXPECT_EQ(m.reachability(), Reachability::offline);
    EXPECT_FALSE(m.mightBeReachable());
    *rig.callbackTestDir = true;
    // No pass runs between the two checks, so the switch must be read at each call. It wins even
    // over an offline result.
    EXPECT_TRUE(m.mightBeReachable());
}

// The services are asked in order. "1.2.3" has only three parts and is passed over, the second
// reply is usable once its spaces and newlines are trimmed, and the hit counts show that the third
// service is left alone.
TEST(PortMapper, PublicAddressLookupStopsAtTheFirstUsableAnswer)
{
    FakeEchoService lying(QStringLiteral("1.2.3"));
    FakeEchoService honest(QStringLiteral("\n 198.51.100.9 \n"), QStringLiteral("/ip"));
    FakeEchoService unasked;
    std::optional<QString> result;
    bool done = false;
    lookUp({ lying.url(), honest.url(), unasked.url() }, &result, &done);
    ASSERT_TRUE(testsupport::waitFor([&] { return done; }));
    EXPECT_EQ(result, QStringLiteral("198.51.100.9"));
    EXPECT_EQ(lying.hits(), 1);
    EXPECT_EQ(honest.hits(), 1);
    EXPECT_EQ(unasked.hits(), 0);
}

TEST(PortMapper, DottedQuadTest)
{
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        { "203.0.113.7", true },
        { "0.0.0.0", true },
        { "255.255.255.255", true },
        { "256.1.1.1", false },
        { "1.2.3", false },
        { "1.2.3.4.5", false },
        { "a.b.c.d", false },
        { "01.2.3.4", false },
        { "+1.2.3.4", false },
        { "1.2.3.4 ", false },
        { "2001:db8::1", false },
        { "", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PortMapper::isDottedQuad(QString::fromLatin1(c.text)), c.ok);
    }
}

TEST(PortMapper, ClassificationAndSharedAddresses)
{
    struct Case {
        const char* name;
        bool mapped;
        std::optional<QString> router, internet;
        Reachability expected;
    };
    // Shows which rule wins. A missing internet address gives offline even when the port is
    // mapped, and a missing mapping gives notOpened. After that the router's address counts:
    // absent or equal to the internet address is ready, a private one is doubleRouter, and any
    // other mismatch in the table is providerShared.
    const Case cases[] = {
        { "no public address", true, "203.0.113.7", std::nullopt, Reachability::offline },
        { "mapped, router agrees", true, "203.0.113.7", "203.0.113.7", Reachability::ready },
        { "mapped, no router address", true, std::nullopt, "203.0.113.7", Reachability::ready },
        { "not mapped", false, std::nullopt, "203.0.113.7", Reachability::notOpened },
        { "router private", true, "192.168.1.20", "203.0.113.7", Reachability::doubleRouter },
        { "router in 100.64/10", true, "100.70.0.1", "203.0.113.7", Reachability::providerShared },
        { "router another public address", true, "198.51.100.1", "203.0.113.7", Reachability::providerShared },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PortMapper::classify(c.mapped, c.router, c.internet), c.expected);
    }

    struct Shared {
        const char* address;
        bool shared;
    };
    const Shared shared[] = {
        { "100.64.3.4", true },
        { "100.127.255.255", true },
        { "100.128.0.1", false },
        { "100.63.0.1", false },
        { "10.0.0.1", true },
        { "169.254.1.1", true },
        { "1.2.3", true },
        { "unknown", true },
        { "203.0.113.7", false },
    };
    for (const auto& s : shared) {
        SCOPED_TRACE(s.address);
        EXPECT_EQ(PortMapper::isSharedOrPrivate(QString::fromLatin1(s.address)), s.shared);
    }
}

// These names are shown to users, as in "opened on your router by UPnP", and are also read back,
// so each must survive the round trip. Reading back is case-sensitive: "upnp" gives no method.
TEST(PortMapper, MethodRawValues)
{
    EXPECT_EQ(PortMapper::rawValue(Method::natpmp), "NAT-PMP");
    EXPECT_EQ(PortMapper::rawValue(Method::upnp), "UPnP");
    EXPECT_EQ(PortMapper::rawValue(Method::manual), "your router settings");
    for (Method m : { Method::natpmp, Method::upnp, Method::manual })
        EXPECT_EQ(PortMapper::methodFromRawValue(PortMapper::rawValue(m)), m);
    EXPECT_EQ(PortMapper::methodFromRawValue("upnp"), std::nullopt);
}

TEST(PortMapper, ConfigFromTheConfiguration)
{
    platform::Config given;
    given.gateway = QStringLiteral("127.0.0.1");
    given.natpmpPort = QStringLiteral("15351");
    given.ssdpTarget = QStringLiteral("127.0.0.1:11900");
    given.echoServices = QStringLiteral("http://127.0.0.1:1/,http://127.0.0.1:2/ip");
    const PortMapper::Config c = PortMapper::Config::from(given);
    EXPECT_EQ(c.gateway(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(c.natpmp.port, 15351);
    EXPECT_EQ(c.upnp.ssdpHost, "127.0.0.1");
    EXPECT_EQ(c.upnp.ssdpPort, 11900);
    EXPECT_EQ(c.echoServices, (QStringList { "http://127.0.0.1:1/", "http://127.0.0.1:2/ip" }));

    // Declared at test level because QTemporaryDir deletes its directory when destroyed, and the
    // configured home must last through the reads and the stored setting below.
    QTemporaryDir home;
    testsupport::configure([&](platform::Config& config) { config.home = home.path(); });
    const PortMapper::Config real = PortMapper::Config::from(platform::Config {});
    EXPECT_FALSE(real.gateway); // the mapper falls back to the route table
    EXPECT_EQ(real.natpmp.port, 5351);
    EXPECT_EQ(real.upnp.ssdpHost, "239.255.255.250");
    EXPECT_EQ(real.upnp.ssdpPort, 1900);
    // An ASSERT because the next line reads index 1, which a shorter list would not have.
    ASSERT_EQ(real.echoServices.size(), 3);
    EXPECT_TRUE(real.echoServices[1].endsWith("/ip"));
    for (const QString& s : real.echoServices)
        EXPECT_TRUE(s.startsWith("https://"));

    // Empty values count as not given.
    platform::Config empty;
    empty.gateway = empty.natpmpPort = empty.ssdpTarget = empty.echoServices = QString();
    EXPECT_FALSE(PortMapper::Config::from(empty).gateway);
    EXPECT_EQ(PortMapper::Config::from(empty).echoServices, real.echoServices);

    // Stored only now, since the reads above expect the built-in list. A stored list replaces the
    // built-in one, and a list in the given configuration wins over both.
    platform::UserDefaults::setStringList("kestrove.echoServices", { "http://127.0.0.1:3/" });
    EXPECT_EQ(PortMapper::Config::from(platform::Config {}).echoServices, QStringList { "http://127.0.0.1:3/" });
    platform::Config echo;
    echo.echoServices = QStringLiteral("http://127.0.0.1:4/");
    EXPECT_EQ(PortMapper::Config::from(echo).echoServices, QStringList { "http://127.0.0.1:4/" });
}
