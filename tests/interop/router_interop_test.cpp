// The port mapper against router software nobody here wrote: the router daemon
// and its client from the system's packages, in network namespaces this test
// makes itself. A LAN computer (this test, with the real PortMapper and the
// real listener), a second LAN computer, a router doing NAT with nftables, and
// an outside host serving the public-address echo and dialling in. Every
// address lives only inside these namespaces; nothing leaves them.
//
// Needs root and the packages scripts/deps.sh installs; skipped with the reason
// otherwise. The parent process builds the namespaces, runs the tests in a
// child that lives in the LAN namespace, and removes everything afterwards,
// whatever became of the child.

#include "net/port_mapper.h"
#include "net/socket_listener.h"
#include "net/upnp.h"
#include "platform/serial_queue.h"
#include "support/wait_for.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Method = PortMapper::Method;
using Reachability = PortMapper::Reachability;

namespace {

// The router's WAN side must look public: the daemon refuses to forward
// behind a private or documentation address. 11.99.0.0/24 is reachable here
// only inside the namespaces.
const char* const routerLan = "192.168.77.1";
const char* const lanAddress = "192.168.77.2";
const char* const lan2Address = "192.168.77.3";
// Several of these addresses are also written out in the ruleset, in buildWorld's command lines
// and in the status texts the tests expect, so a change here must be made there too.
const char* const routerWan = "11.99.0.1";
const char* const outsideAddress = "11.99.0.2";
const char* const lanIPv6 = "2001:db8:77::2";
const char* const outsideIPv6 = "2001:db8:99::2";
const quint16 routerHttpPort = 5000;

// Set in main before the fork, so the child inherits it. While it is empty the tests run; anything
// else makes SetUp skip each test of the fixture with this text.
std::string skipReason; // why this machine cannot host the namespaces
// Holds the parent's process id, as in "kio-4321-". The child must use this inherited value and
// not build one from its own id, or it would look for namespaces that do not exist.
std::string prefix; // of this run's namespace names

std::string ns(const char* role)
{
    return prefix + role;
}

// Runs a program to its end; its standard output and error go to *output.
int run(const std::vector<std::string>& argv, std::string* output = nullptr)
{
    // The pointers borrow the strings of argv, so argv must stay unchanged until execvp. The
    // vector is filled before the fork, which leaves the child only system calls to make.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out[2];
    // dup2 clears close-on-exec on the copies at 1 and 2, so the program keeps just those. The
    // flag on the originals keeps other programs from inheriting the pipe and holding it open.
    if (pipe2(out, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        execvp(args[0], args.data());
        // _exit and not exit: the child must not flush the parent's copied output buffers or run
        // its exit handlers. 127 is what a shell returns for a command it cannot find.
        _exit(127);
    }
    // While the parent holds a writing end itself, read never returns 0 and the loop below would
    // not end.
    close(out[1]);
    std::string text;
    char buffer[4096];
    // The output is drained before waitpid. A program that writes more than the pipe holds would
    // otherwise block on its write while this side waits for it to exit.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(buffer, size_t(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    if (output)
        *output = text;
    // A program ended by a signal gives -1, the same as a failed pipe or fork. Callers only
    // compare with 0, so all of these count as failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Splits at spaces and drops empty words, so "a  b" gives "a" and "b". There is no quoting: an
// argument that holds a space, such as a path, cannot be passed this way.
std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < line.size()) {
        const size_t end = line.find(' ', at);
        const std::string word = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!word.empty())
            out.push_back(word);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return out;
}

// "R" in a command stands for the router's namespace, and so on.
std::vector<std::string> command(const std::string& line)
{
    std::vector<std::string> out;
    for (std::string w : words(line)) {
        for (const auto& [key, role] :
            { std::pair { "@LAN2", "lan2" }, { "@LAN", "lan" }, { "@R", "router" }, { "@OUT", "outside" } }) {
            // Whole words are compared, so "@LAN2" is not taken for "@LAN", and a word already
            // replaced, such as "kio-4321-lan2", matches no later key. A marker inside a longer
            // word stays as it is.
            if (w == key)
                w = ns(role);
        }
        out.push_back(w);
    }
    return out;
}

// One inet table rules both IPv4 and IPv6, so forwardings and the pinhole pass through the same
// forward chain. New connections from outside get in only by what the daemon adds to the miniupnpd
// chain; other TCP is reset, so a refused dial fails at once instead of timing out. The three
// empty chains are the daemon's to fill, and their names recur in Router's configuration and
// flush. Only the IPv4 LAN range is masqueraded; IPv6 keeps its addresses.
const char* const ruleset = R"(
table inet filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "br0" oifname "wan0" accept
    jump miniupnpd
    meta l4proto tcp reject with tcp reset
  }
  chain miniupnpd { }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "wan0" ip saddr 192.168.77.0/24 masquerade
  }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
)";

// The prefix has to end in its dash: "kio-12-" matches "kio-12-lan" but not "kio-123-lan", which
// may belong to a run still going on.
void removeNamespaces(const std::string& withPrefix)
{
    DIR* dir = opendir("/run/netns");
    if (!dir)
        return;
    // Names are gathered first and deleted after closedir, because deleting entries while reading
    // the directory could make readdir miss some.
    std::vector<std::string> found;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.rfind(withPrefix, 0) == 0)
            found.push_back(name);
    }
    closedir(dir);
    for (const auto& name : found) {
        // Whatever still runs in there (a daemon of a run that was killed) goes with it.
        std::string pids;
        run({ "ip", "netns", "pids", name }, &pids);
        // The ids come one to a line; simplified() turns the line breaks into single spaces for
        // words(). The check for more than 1 matters: atoi gives 0 for text that is no number, and
        // kill(0, ...) would hit this process's own group.
        for (const auto& p : words(QString::fromStdString(pids).simplified().toStdString()))
            if (const int pid = std::atoi(p.c_str()); pid > 1)
                kill(pid, SIGKILL);
        run({ "ip", "netns", "del", name });
    }
}

// Namespaces of earlier runs that were killed before they could clean up.
void removeStaleNamespaces()
{
    DIR* dir = opendir("/run/netns");
    if (!dir)
        return;
    std::vector<std::string> stale;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.rfind("kio-", 0) != 0)
            continue;
        // Skips "kio-" and reads up to the next dash: "kio-4321-router" gives 4321. A name without
        // a number there gives 0 and is left alone by the check below.
        const int pid = std::atoi(name.c_str() + 4);
        // Signal 0 sends nothing and only asks whether the process exists. Only ESRCH marks a run
        // as gone, so a run going on at the same time keeps its namespaces. One dead run may be
        // added once per namespace; the later removals find nothing.
        if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH)
            stale.push_back("kio-" + std::to_string(pid) + "-");
    }
    closedir(dir);
    for (const auto& p : stale)
        removeNamespaces(p);
}

// Empty when the namespaces stand; else why they could not be made.
std::string buildWorld()
{
    if (geteuid() != 0)
        return "needs root to make network namespaces";
    for (const char* tool : { "ip", "nft", "miniupnpd", "upnpc" })
        if (run({ "sh", "-c", std::string("command -v ") + tool }) != 0)
            return std::string("needs ") + tool + " (scripts/deps.sh installs it)";
    removeStaleNamespaces();
    // Has to be set before the first command(), which builds the namespace names from it.
    prefix = "kio-" + std::to_string(getpid()) + "-";
    std::string out;
    // The first namespace is made apart from the rest as a trial. If it fails, the machine does
    // not allow namespaces at all, and there is nothing to take down yet.
    if (run(command("ip netns add @LAN"), &out) != 0)
        return "cannot make network namespaces here: " + out;
    char rules[] = "/tmp/kestrove-interop-XXXXXX";
    const int rulesFd = mkstemp(rules);
    if (rulesFd < 0 || write(rulesFd, ruleset, strlen(ruleset)) != ssize_t(strlen(ruleset)))
        return "cannot write the router's ruleset";
    close(rulesFd);
    // The order matters: namespaces before the links put into them, links up and addressed before
    // the routes that go through them. nodad makes an IPv6 address usable at once; with duplicate
    // address detection it would stay tentative for a while, and early binds and connections could
    // fail.
    const std::string lines[] = {
        "ip netns add @LAN2",
        "ip netns add @R",
        "ip netns add @OUT",
        "ip -n @LAN link set lo up",
        "ip -n @LAN2 link set lo up",
        "ip -n @R link set lo up",
        "ip -n @OUT link set lo up",
        // A LAN bridge on the router with two computers on it, and a WAN link to the outside host.
        "ip -n @R link add br0 type bridge",
        "ip link add eth0 netns @LAN type veth peer name lana netns @R",
        "ip link add eth0 netns @LAN2 type veth peer name lanb netns @R",
        "ip link add eth0 netns @OUT type veth peer name wan0 netns @R",
        "ip -n @R link set lana master br0 up",
        "ip -n @R link set lanb master br0 up",
        "ip -n @R link set br0 up",
        "ip -n @R addr add 192.168.77.1/24 dev br0",
        "ip -n @R addr add 2001:db8:77::1/64 dev br0 nodad",
        "ip -n @R link set wan0 up",
        "ip -n @R addr add 11.99.0.1/24 dev wan0",
        "ip -n @R addr add 2001:db8:99::1/64 dev wan0 nodad",
        "ip netns exec @R sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1",
        "ip netns exec @R nft -f " + std::string(rules),
        "ip -n @LAN link set eth0 up",
        "ip -n @LAN addr add 192.168.77.2/24 dev eth0",
        "ip -n @LAN addr add 2001:db8:77::2/64 dev eth0 nodad",
        "ip -n @LAN route add default via 192.168.77.1",
        "ip -n @LAN -6 route add default via 2001:db8:77::1",
        "ip -n @LAN2 link set eth0 up",
        "ip -n @LAN2 addr add 192.168.77.3/24 dev eth0",
        "ip -n @LAN2 route add default via 192.168.77.1",
        // The outside host knows no way into the LAN but the router's public addresses.
        "ip -n @OUT link set eth0 up",
        "ip -n @OUT addr add 11.99.0.2/24 dev eth0",
        "ip -n @OUT addr add 2001:db8:99::2/64 dev eth0 nodad",
        "ip -n @OUT -6 route add 2001:db8:77::/64 via 2001:db8:99::1",
    };
    // The first failure stops the setup. main does not clean up when it gets a reason back, so the
    // namespaces made so far have to be removed here.
    for (const auto& line : lines) {
        if (run(command(line), &out) != 0) {
            unlink(rules);
            removeNamespaces(prefix);
            return "cannot set up the namespaces (" + line + "): " + out;
        }
    }
    // nft has loaded the rules into the kernel by now, so the file is no longer needed.
    unlink(rules);
    return {};
}

// A socket made inside another namespace; it stays there whichever thread uses it.
int socketIn(const std::string& nsName, int domain, int type)
{
    int fd = -1;
    // setns moves only the calling thread, so a short-lived thread enters the namespace and the
    // caller stays in its own. The join makes it sound to read fd afterwards; it is still -1 if
    // any step failed.
    std::thread maker([&] {
        const int nsFd = open(("/run/netns/" + nsName).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0)
            return;
        if (setns(nsFd, CLONE_NEWNET) == 0)
            fd = socket(domain, type | SOCK_CLOEXEC, 0);
        close(nsFd);
    });
    maker.join();
    return fd;
}

// Takes numeric addresses only and looks up no names: the text itself decides between IPv4 and
// IPv6. length is set only on success, to the size of the chosen family's structure, which bind
// and connect expect.
std::optional<sockaddr_storage> socketAddress(const char* host, quint16 port, socklen_t& length)
{
    sockaddr_storage a {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
        return a;
    }
    if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
        return a;
    }
    return std::nullopt;
}

// The public-address echo service on the outside host: answers every GET with
// the address the request came from, as the real services do.
class OutsideEcho {
public:
    // On failure the constructor returns before the thread starts, so running() is false and SetUp
    // fails the test.
    OutsideEcho()
    {
        socklen_t length = 0;
        const auto address = socketAddress(outsideAddress, 80, length);
        // The listening socket lives in the outside namespace, and so do the connections accepted
        // from it, although the serving thread itself stays in the LAN namespace.
        fd_ = socketIn(ns("outside"), AF_INET, SOCK_STREAM);
        const int one = 1;
        // Every test makes an echo of its own on port 80, and this side closes its connections
        // first. Those linger in TIME_WAIT, and without this option the next test's bind could
        // fail.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&*address), length) != 0 || listen(fd_, 16) != 0)
            return;
        thread_ = std::thread([this] { serve(); });
    }
    ~OutsideEcho()
    {
        // The order is needed: the thread is told to stop and joined before the socket is closed,
        // so serve() never polls a descriptor that is closed or already used for something else.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    bool running() const { return thread_.joinable(); }
    QString url() const { return QStringLiteral("http://%1/").arg(QLatin1String(outsideAddress)); }

private:
    void serve()
    {
        while (!stop_) {
            pollfd p { fd_, POLLIN, 0 };
            // The short wait bounds how long an idle thread takes to notice stop_. A failed poll
            // is treated like a timeout.
            if (poll(&p, 1, 50) <= 0)
                continue;
            sockaddr_in peer {};
            socklen_t length = sizeof peer;
            const int c = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::string request;
            char buffer[2048];
            // Reads to the blank line that ends a GET's headers. Too much data, ten quiet seconds
            // or a closed connection also end the loop, and the answer is sent all the same, since
            // it depends only on the peer.
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
                pollfd r { c, POLLIN, 0 };
                if (poll(&r, 1, 10000) <= 0)
                    break;
                const ssize_t n = read(c, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                request.append(buffer, size_t(n));
            }
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            const std::string body = std::string(text) + "\n";
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
                + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            (void)!write(c, answer.data(), answer.size());
            close(c);
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_ { false };
    std::thread thread_;
};

// The application's own listener on this computer: records who connected and
// the word each sent.
class Listener {
public:
    explicit Listener(quint16 port)
        : queue_("kestrove.listener")
    {
        listener_ = SocketListener::open(port, queue_, [this](int socket, std::optional<QString> remote) {
            QByteArray word;
            char buffer[256];
            // The end of a word is the end of the connection: dialFromOutside closes right after
            // sending. Ten quiet seconds end the wait too, and what came so far is recorded.
            for (;;) {
                pollfd p { socket, POLLIN, 0 };
                if (poll(&p, 1, 10000) <= 0)
                    break;
                const ssize_t n = read(socket, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                word.append(buffer, n);
            }
            close(socket);
            // Locked only after the reading is done, so a slow peer does not hold up from(), which
            // the test keeps calling while it waits.
            std::lock_guard lock(mutex_);
            accepted_.push_back({ QString::fromLatin1(word), remote.value_or(QString()) });
        });
    }
    bool open() const { return listener_ != nullptr; }
    // The address a connection that sent `word` came from, once it arrived.
    std::optional<QString> from(const QString& word) const
    {
        std::lock_guard lock(mutex_);
        for (const auto& [w, remote] : accepted_)
            if (w == word)
                return remote;
        return std::nullopt;
    }

private:
    platform::SerialQueue queue_;
    std::unique_ptr<SocketListener> listener_;
    mutable std::mutex mutex_;
    // The word, then the peer address; the address is an empty string when the listener gave none.
    std::vector<std::pair<QString, QString>> accepted_;
};

// Dials host:port from the outside host and sends one word; true when the
// connection was made and the word sent.
bool dialFromOutside(const char* host, quint16 port, const QString& word)
{
    socklen_t length = 0;
    const auto address = socketAddress(host, port, length);
    if (!address)
        return false;
    const int fd = socketIn(ns("outside"), address->ss_family, SOCK_STREAM);
    if (fd < 0)
        return false;
    const timeval limit { 20, 0 }; // bounds a connect that is never answered
    // On Linux the send timeout bounds connect as well as send.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const QByteArray bytes = word.toLatin1();
    // MSG_NOSIGNAL turns a write to a reset connection into an error; SIGPIPE would end the whole
    // test process. True says that the kernel took the bytes, not that the listener has read them.
    const bool sent = connect(fd, reinterpret_cast<const sockaddr*>(&*address), length) == 0
        && send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    close(fd);
    return sent;
}

// Where a connection from the outside host to host:port arrived on the
// listener: the peer address the listener saw, or none.
std::optional<QString> reachFromOutside(const Listener& listener, const char* host, quint16 port)
{
    // The running number makes each word unique, as in "hello-8460-1" and then "hello-8461-2", so
    // an earlier connection cannot pass for this one.
    static int count = 0;
    const QString word = QStringLiteral("hello-%1-%2").arg(port).arg(++count);
    if (!dialFromOutside(host, port, word))
        return std::nullopt;
    // The result is not needed: after a timeout, from() below finds nothing and returns none.
    testsupport::waitFor([&] { return listener.from(word).has_value(); }, 30000);
    return listener.from(word);
}

// miniupnpd in the router's namespace, in the foreground, with a configuration
// and lease file of its own; it dies with this process in any case.
class Router {
public:
    struct Settings {
        bool natpmp = true;
        bool igd1 = false; // report an IGD:1 device instead of IGD:2
    };

    explicit Router(Settings s)
    {
        // Forwardings of a daemon of an earlier test must not stay in force.
        for (const char* chain : { "miniupnpd", "prerouting_miniupnpd", "postrouting_miniupnpd" })
            run(command(std::string("ip netns exec @R nft flush chain inet filter ") + chain));
        const QString conf = dir_.filePath(QStringLiteral("miniupnpd.conf"));
        QFile file(conf);
        if (!file.open(QIODevice::WriteOnly))
            return;
        // Only ports from 1024 up, asked for from the LAN range, may be forwarded; 8460 and 8461
        // fit, and the last line denies the rest. In secure mode a client may map ports only to
        // its own address. The last three values are filled in by one call, so a percent sign in
        // one of them is not taken for a place marker.
        file.write(QStringLiteral("ext_ifname=wan0\n"
                                  "ext_ifname6=wan0\n"
                                  "listening_ip=br0\n"
                                  "http_port=%1\n"
                                  "enable_natpmp=%2\n"
                                  "enable_upnp=yes\n"
                                  "force_igd_desc_v1=%3\n"
                                  "secure_mode=yes\n"
                                  "system_uptime=yes\n"
                                  "lease_file=%4\n"
                                  "upnp_table_name=filter\n"
                                  "upnp_nat_table_name=filter\n"
                                  "upnp_forward_chain=miniupnpd\n"
                                  "upnp_nat_chain=prerouting_miniupnpd\n"
                                  "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                                  "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                                  "allow 1024-65535 192.168.77.0/24 1024-65535\n"
                                  "deny 0-65535 0.0.0.0/0 0-65535\n")
                       .arg(routerHttpPort)
                       .arg(QLatin1String(s.natpmp ? "yes" : "no"), QLatin1String(s.igd1 ? "yes" : "no"),
                           dir_.filePath(QStringLiteral("leases")))
                       .toUtf8());
        // Writes out what QFile still buffers, which has to happen before the daemon reads the
        // file.
        file.close();
        // command() splits at spaces, so the temporary folder's path must not contain one. -d
        // keeps the daemon in the foreground, and ip replaces itself with it, so pid_ is the
        // daemon's own id and its output comes through the pipe.
        const std::vector<std::string> argv = command("ip netns exec @R miniupnpd -d -f " + conf.toStdString() + " -P "
            + dir_.filePath("miniupnpd.pid").toStdString());
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            // The setting survives execvp. The kernel sends the signal when the thread that forked
            // ends, so a Router has to be made on a thread that outlives it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(out[1], 1);
            dup2(out[1], 2);
            execvp(args[0], args.data());
            _exit(127);
        }
        // Leaves the daemon with the only writing ends, so the reader thread comes to its end when
        // the daemon exits. The destructor's join relies on this.
        close(out[1]);
        // Reads for as long as the daemon lives, so the daemon never blocks on a full pipe. fd is
        // captured by value because the array is gone once the constructor returns.
        reader_ = std::thread([this, fd = out[0]] {
            char buffer[4096];
            for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    break;
                std::lock_guard lock(mutex_);
                log_.append(buffer, size_t(n));
            }
            close(fd);
        });
        // Ready when its NAT-PMP socket is open and it answers a search.
        if (s.natpmp
            && !testsupport::waitFor([this] { return log().find("Listening for NAT-PMP") != std::string::npos; }))
            return;
        // A short search, because waitFor repeats it until the daemon answers. If that never
        // happens ready_ stays false, and the tests stop and print the log.
        Upnp::Options o;
        o.searchTimeout = 0.3;
        ready_
            = testsupport::waitFor([&] { return Upnp::ssdpDiscover(QString::fromLatin1(routerLan), o).has_value(); });
    }

    ~Router()
    {
        // pid_ is still -1 when the constructor gave up early or the fork failed, and kill(-1,
        // ...) would signal every process it may.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) { }
        }
        // Joined only after the daemon is gone, since its exit is what ends the reader's loop.
        // dir_ is destroyed after this body, so the daemon has its files until it ends.
        if (reader_.joinable())
            reader_.join();
    }

    bool ready() const { return ready_; }
    std::string log() const
    {
        std::lock_guard lock(mutex_);
        return log_;
    }
    static QUrl location()
    {
        return QUrl(QStringLiteral("http://%1:%2/rootDesc.xml").arg(QLatin1String(routerLan)).arg(routerHttpPort));
    }

    struct Entry {
        quint16 external = 0;
        QString client;
        quint16 internal = 0;
        friend bool operator==(const Entry&, const Entry&) = default;
    };
    // The TCP forwardings as the router's own client lists them.
    static std::vector<Entry> list()
    {
        std::string out;
        // With -u the client goes straight to the description's address and does not search. A
        // failed run prints no matching line and so gives an empty list.
        run({ "upnpc", "-u", location().toString().toStdString(), "-l" }, &out);
        static const QRegularExpression line(QStringLiteral("^\\s*\\d+\\s+TCP\\s+(\\d+)->([0-9.]+):(\\d+)\\s"));
        std::vector<Entry> entries;
        for (const QString& l : QString::fromStdString(out).split(u'\n')) {
            const auto m = line.match(l);
            if (m.hasMatch())
                entries.push_back({ quint16(m.captured(1).toUInt()), m.captured(2), quint16(m.captured(3).toUInt()) });
        }
        return entries;
    }

private:
    QTemporaryDir dir_;
    pid_t pid_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::string log_;
    bool ready_ = false;
};

std::ostream& operator<<(std::ostream& o, const Router::Entry& e)
{
    return o << e.external << "->" << e.client.toStdString() << ":" << e.internal;
}

// The real mapper: the route table, the multicast search, the interfaces of
// this namespace. Only the echo service is ours, on the outside host.
struct Mapper {
    explicit Mapper(const OutsideEcho& echo, std::function<void(PortMapper::Config&)> adjust = {})
    {
        PortMapper::Config c;
        c.echoServices = { echo.url() };
        c.echoTimeoutMs = 20000;
        // Applied last, so a test can override the defaults set above.
        if (adjust)
            adjust(c);
        mapper = std::make_unique<PortMapper>(c);
        // The lambda keeps this, so a Mapper has to stay where it was made.
        QObject::connect(mapper.get(), &PortMapper::passFinished, [this] { ++passes; });
    }
    // n counts the passes since construction, not since the latest start(): after a second start
    // the test waits for 2.
    bool passed(int n)
    {
        return testsupport::waitFor([&] { return passes >= n; }, 90000);
    }
    std::unique_ptr<PortMapper> mapper;
    int passes = 0;
};

class RouterInterop : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!skipReason.empty())
            GTEST_SKIP() << skipReason;
        echo_ = std::make_unique<OutsideEcho>();
        ASSERT_TRUE(echo_->running());
    }
    std::unique_ptr<OutsideEcho> echo_;
};

const QString wan = QString::fromLatin1(routerWan);

TEST_F(RouterInterop, EachMethodForwardsThePortAndAPortChangeLeavesOnlyTheNewMapping)
{
    struct Case {
        const char* name;
        Router::Settings router;
        Method method;
        QString wanService; // what the router's description offers
    };
    // The daemon offers UPnP in every case, so the first one also shows that NAT-PMP is taken when
    // both answer.
    const Case cases[] = {
        { "NAT-PMP", { true, false }, Method::natpmp, "urn:schemas-upnp-org:service:WANIPConnection:2" },
        { "UPnP, IGD:2, NAT-PMP off", { false, false }, Method::upnp,
            "urn:schemas-upnp-org:service:WANIPConnection:2" },
        { "UPnP, IGD:1 forced, NAT-PMP off", { false, true }, Method::upnp,
            "urn:schemas-upnp-org:service:WANIPConnection:1" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Router router(c.router);
        ASSERT_TRUE(router.ready()) << router.log();
        // Checks that the daemon really describes itself in the version the case asks for;
        // otherwise the forced IGD:1 case could pass without testing anything new.
        const auto control = Upnp::controlURL(Router::location(), {});
        ASSERT_TRUE(control);
        EXPECT_EQ(control->serviceType, c.wanService);

        auto listener = std::make_unique<Listener>(8460);
        ASSERT_TRUE(listener->open());
        Mapper m(*echo_);
        m.mapper->start(8460);
        ASSERT_TRUE(m.passed(1));
        EXPECT_EQ(m.mapper->method(), c.method);
        EXPECT_EQ(m.mapper->publicAddress(), wan);
        EXPECT_EQ(m.mapper->publicPort(), 8460);
        EXPECT_EQ(m.mapper->routerAddress(), wan);
        EXPECT_EQ(m.mapper->reachability(), Reachability::ready);
        EXPECT_EQ(m.mapper->status(),
            QStringLiteral("Reachable at 11.99.0.1 (port 8460 opened on your router by %1)")
                .arg(PortMapper::rawValue(c.method)));
        EXPECT_EQ(m.mapper->advice(), "Nothing to set up. Sending and receiving go at full speed.");
        EXPECT_EQ(Router::list(), (std::vector<Router::Entry> { { 8460, lanAddress, 8460 } })) << router.log();
        // The router rewrites only the destination of an incoming connection, so the listener sees
        // the outside host's own address.
        EXPECT_EQ(reachFromOutside(*listener, routerWan, 8460), QString::fromLatin1(outsideAddress));

        // The user applies another port: the application listens there and
        // the mapper follows; the router keeps only the new forwarding.
        listener = std::make_unique<Listener>(8461);
        ASSERT_TRUE(listener->open());
        m.mapper->start(8461);
        ASSERT_TRUE(m.passed(2));
        EXPECT_EQ(m.mapper->method(), c.method);
        EXPECT_EQ(m.mapper->publicPort(), 8461);
        const std::vector<Router::Entry> onlyNew { { 8461, lanAddress, 8461 } };
        // The list is asked for repeatedly, so the old forwarding may disappear a little after the
        // pass has finished.
        EXPECT_TRUE(testsupport::waitFor([&] { return Router::list() == onlyNew; }, 30000))
            << ::testing::PrintToString(Router::list()) << router.log();
        EXPECT_EQ(reachFromOutside(*listener, routerWan, 8461), QString::fromLatin1(outsideAddress));
    }
}

TEST_F(RouterInterop, TheRouterChoosesAnotherPortWhenAnotherComputerHoldsIt)
{
    Router router({ true, false });
    ASSERT_TRUE(router.ready()) << router.log();
    std::string out;
    // Runs in the second computer's namespace and names that computer's own address, because the
    // daemon's secure mode refuses a mapping to any other.
    ASSERT_EQ(run(command("ip netns exec @LAN2 upnpc -u " + Router::location().toString().toStdString()
                      + " -e other -a " + lan2Address + " 8460 8460 TCP"),
                  &out),
        0)
        << out;
    ASSERT_EQ(Router::list(), (std::vector<Router::Entry> { { 8460, lan2Address, 8460 } })) << out;

    Listener listener(8460);
    ASSERT_TRUE(listener.open());
    Mapper m(*echo_);
    m.mapper->start(8460);
    ASSERT_TRUE(m.passed(1));
    ASSERT_EQ(m.mapper->method(), Method::natpmp);
    // A missing port becomes 0 and fails the first check below.
    const quint16 chosen = m.mapper->publicPort().value_or(0);
    EXPECT_NE(chosen, 0);
    EXPECT_NE(chosen, 8460);
    EXPECT_EQ(m.mapper->status(),
        QStringLiteral("Reachable at 11.99.0.1, port %1 (your router chose it; it leads to this computer’s port 8460, "
                       "via NAT-PMP)")
            .arg(chosen));
    auto entries = Router::list();
    // The chosen port may lie below or above 8460, so both lists are sorted by external port
    // before they are compared.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.external < b.external; });
    auto expected = std::vector<Router::Entry> { { 8460, lan2Address, 8460 }, { chosen, lanAddress, 8460 } };
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.external < b.external; });
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(reachFromOutside(listener, routerWan, chosen), QString::fromLatin1(outsideAddress));
}

TEST_F(RouterInterop, TheIPv6PinholeOpensThisComputerToTheOutside)
{
    Router router({ true, false });
    ASSERT_TRUE(router.ready()) << router.log();
    Listener listener(8460);
    ASSERT_TRUE(listener.open());
    // The router's firewall turns the outside host away until a pinhole exists.
    EXPECT_FALSE(dialFromOutside(lanIPv6, 8460, QStringLiteral("too early")));

    Mapper m(*echo_);
    m.mapper->start(8460);
    ASSERT_TRUE(m.passed(1));
    // The interface has a link-local address as well, which must not appear in this list.
    EXPECT_EQ(m.mapper->ipv6Addresses(), QStringList { QString::fromLatin1(lanIPv6) });
    EXPECT_EQ(m.mapper->ipv6Open(), true) << router.log();
    // No translation takes place on IPv6: the outside host dials this computer's own address, and
    // the listener sees the outside host's.
    EXPECT_EQ(reachFromOutside(listener, lanIPv6, 8460), QString::fromLatin1(outsideIPv6)) << router.log();
}

TEST_F(RouterInterop, WithoutARouterThatMapsTheAdviceNamesThisComputer)
{
    // No daemon runs: NAT-PMP and the searches go unanswered. Their waits are
    // shortened: what is shown here is the outcome, not the waits.
    Listener listener(8460);
    ASSERT_TRUE(listener.open());
    Mapper m(*echo_, [](PortMapper::Config& c) {
        c.natpmp.timeout = 0.3;
        c.upnp.searchTimeout = 0.3;
    });
    m.mapper->start(8460);
    ASSERT_TRUE(m.passed(1));
    EXPECT_EQ(m.mapper->method(), std::nullopt);
    // The address comes from the echo service, which still works here: masquerading is part of the
    // fixed ruleset and needs no daemon.
    EXPECT_EQ(m.mapper->publicAddress(), wan);
    EXPECT_EQ(m.mapper->reachability(), Reachability::notOpened);
    EXPECT_EQ(m.mapper->status(), "Public address 11.99.0.1. Your router didn’t open port 8460 automatically.");
    EXPECT_TRUE(m.mapper->advice().endsWith(QStringLiteral("Or forward TCP port 8460 to 192.168.77.2.")))
        << m.mapper->advice().toStdString();
}

void deliverPostedEvents()
{
    // A handler may post further events, so several rounds are run; the fixed number keeps events
    // that post themselves again from looping forever. Outside an event loop the plain call leaves
    // deferred deletions waiting, so they are asked for by type.
    for (int round = 0; round < 8; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Runs after each test, so objects and events left by one do not reach into the next.
class PostedEvents : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { deliverPostedEvents(); }
};

pid_t testChild = -1;

// Kills only the child and returns, so that main's waitpid sees the child end and goes on to
// remove the namespaces. kill is one of the calls allowed in a signal handler.
void stopChild(int)
{
    if (testChild > 0)
        kill(testChild, SIGKILL);
}

int runTests(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new PostedEvents);
    const int result = RUN_ALL_TESTS();
    // Done while app still exists, since objects waiting for deletion may need it.
    deliverPostedEvents();
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs neither root nor namespaces, so it comes before buildWorld.
    if (GTEST_FLAG_GET(list_tests))
        return runTests(argc, argv);
    // Runs before the fork, so both processes know the prefix: the child to enter the namespaces,
    // the parent to remove them.
    skipReason = buildWorld();
    if (!skipReason.empty())
        return runTests(argc, argv);

    testChild = fork();
    if (testChild < 0) {
        removeNamespaces(prefix);
        return 1;
    }
    if (testChild == 0) {
        // If the parent is killed outright, the child goes too, and the daemon with it. The
        // namespaces then stay until the next run's removeStaleNamespaces.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Before any thread exists: every thread of the tests starts in the LAN namespace.
        const int lan = open(("/run/netns/" + ns("lan")).c_str(), O_RDONLY | O_CLOEXEC);
        // Without the LAN namespace the tests would run on the machine's real network, so the
        // child gives up before any of them starts.
        if (lan < 0 || setns(lan, CLONE_NEWNET) != 0)
            _exit(3);
        close(lan);
        // A proxy set in the environment could not be reached from in here, and requests to the
        // router or the echo service sent through it would fail.
        for (const char* v : { "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY" })
            unsetenv(v);
        return runTests(argc, argv);
    }
    // Installed after the fork, so the child keeps the default handling and testChild already
    // holds its id when a signal arrives.
    std::signal(SIGTERM, stopChild);
    std::signal(SIGINT, stopChild);
    int status = 0;
    while (waitpid(testChild, &status, 0) < 0 && errno == EINTR) { }
    removeNamespaces(prefix);
    // Passes on the result of the test run; a child ended by a signal counts as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
