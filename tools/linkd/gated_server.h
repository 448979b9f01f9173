#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <httplib.h>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// cpp-httplib's parser and routing with our own connection handling in front.
//
// cpp-httplib gives every connection a worker thread from the moment it is
// accepted, and its read time-out is per read: a client that drips its head a
// line every few seconds holds a worker for as long as it likes, and a few
// dozen such clients starve every plain request. Here one gate thread waits in
// epoll for the heads of all requests, with one deadline for the whole head; a
// worker takes a connection only once a complete head is in, serves that one
// request (its body must follow within the same time-out), and hands the
// connection back to the gate, which closes it when no next head is complete
// in time. Waiting connections are capped, in all and per address.
//
// Threads: the accept loop (listen_after_bind's caller) only hands sockets to
// the gate; the gate thread owns every waiting connection; a worker owns the
// connection it serves. A descriptor has one owner at a time, and only the
// owner closes it. `mutex_` guards the hand-over lists and the stop flag.
class GatedServer : public httplib::Server {
public:
    struct Limits {
        size_t workers = 64;
        // For a whole head, counted from the connection's start or from the
        // previous answer; and again for the body after the head.
        std::chrono::milliseconds requestTimeout { 10000 };
        // For each wait on a client that does not take what we write.
        std::chrono::milliseconds writeTimeout { 5000 };
        size_t maxHead = 32 * 1024;
        size_t maxWaiting = 1024;
        size_t maxWaitingPerAddress = 256;
        // Requests with a complete head waiting for a free worker.
        size_t maxQueued = 1024;
    };

    explicit GatedServer(Limits limits);
    ~GatedServer() override;

    // Serves after bind_to_port until stop(); then closes every connection
    // and joins the gate and the workers. Handlers must end on their own once
    // stop() is called (event streams watch their owner's stop flag).
    bool serve();

    // The key under which per-address caps count a client: the IPv4 address,
    // or the /64 network of an IPv6 address (one host holds a whole /64).
    static std::string addressKey(const std::string& ip);

private:
    using Clock = std::chrono::steady_clock;
    struct Connection {
        int fd = -1;
        std::string buffer; // bytes received and not yet parsed
        Clock::time_point deadline;
        std::string address;
    };

    bool process_and_close_socket(socket_t sock) override;

    void gateLoop();
    void admit(Connection c);
    void readable(Connection& c);
    Connection takeFromGate(int fd);
    void dispatch(Connection c);
    void workerLoop();
    void serveOne(Connection c);
    void giveBack(Connection c);
    void wake();
    static void closeWith(int fd, const char* response);

    const Limits limits_;
    int epoll_ = -1;
    int wakeFd_ = -1;

    std::mutex mutex_;
    std::condition_variable work_;
    bool stopping_ = false;
    std::vector<Connection> incoming_; // for the gate
    std::deque<Connection> jobs_; // for the workers

    // Gate thread only.
    std::unordered_map<int, Connection> waiting_;
    std::unordered_map<std::string, size_t> waitingPerAddress_;

    std::thread gate_;
    std::vector<std::thread> workers_;
};
