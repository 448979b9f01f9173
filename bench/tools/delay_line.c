// delay_line: a fixed one-way delay between two network namespaces.
//
// These kernels come without netem, so the bench script puts a TUN device in
// each of two namespaces and this program between them: every packet read
// from one device is written to the other once it has been held for the
// delay. One thread per direction; each keeps a byte ring of timestamped
// packets, reads in batches while packets are waiting and sleeps in ppoll()
// until the next packet is due. Rate limits are the kernel's business (tbf on
// the TUN devices), so the ring is a plain FIFO that only drops when full.
//
// With offloads on (the default) the devices carry a virtio-net header and
// accept TSO/GSO packets of up to 64 KiB, as a VM's tap device does: the
// link still has a 1500-byte MTU, but a 1 Gbit/s stream costs a few thousand
// packets a second here instead of eighty thousand.
//
//   delay_line --ns-a NAME --dev-a NAME --ns-b NAME --dev-b NAME --delay-ms 20
//              [--no-offload] [--ring-mib 64]
//
// Prints "ready" on standard output once both devices exist, then runs until
// SIGINT or SIGTERM and prints its counters on standard error.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

enum { MAX_PACKET = 65536 + 64, BATCH = 64 };

struct record {
    uint64_t due; // CLOCK_MONOTONIC nanoseconds
    uint32_t len; // 0 marks "wrap to the start of the ring"
    uint32_t pad;
};

struct direction {
    const char* name;
    int in, out;
    uint64_t delay;
    unsigned char* ring;
    size_t size, head, tail, used; // head: oldest record; tail: next free byte
    uint64_t packets, bytes, dropped, writeErrors;
    pthread_t thread;
};

static atomic_int stopping;

static uint64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static size_t align8(size_t n)
{
    return (n + 7) & ~(size_t)7;
}

// Where a packet of up to MAX_PACKET bytes can be read into, or NULL when the
// ring is full. Records never straddle the end of the ring.
static struct record* reserve(struct direction* d)
{
    const size_t need = sizeof(struct record) + MAX_PACKET;
    if (d->used == 0)
        d->head = d->tail = 0;
    else if (d->tail == d->head)
        return NULL; // full
    if (d->tail > d->head) {
        if (d->size - d->tail >= need)
            return (struct record*)(d->ring + d->tail);
        if (d->head >= need) { // wrap: mark the rest of the ring unused
            if (d->size - d->tail >= sizeof(struct record)) {
                struct record* mark = (struct record*)(d->ring + d->tail);
                mark->len = 0;
                d->used += d->size - d->tail;
            }
            d->tail = 0;
            return (struct record*)d->ring;
        }
        return NULL;
    }
    if (d->used == 0)
        return d->size >= need ? (struct record*)d->ring : NULL;
    if (d->head - d->tail >= need)
        return (struct record*)(d->ring + d->tail);
    return NULL;
}

static void commit(struct direction* d, struct record* r, uint32_t len, uint64_t due)
{
    r->due = due;
    r->len = len;
    const size_t step = align8(sizeof(struct record) + len);
    d->tail += step;
    d->used += step;
    if (d->tail == d->size)
        d->tail = 0;
}

static struct record* oldest(struct direction* d)
{
    while (d->used) {
        if (d->size - d->head < sizeof(struct record)) { // too short for a mark: implicit wrap
            d->used -= d->size - d->head;
            d->head = 0;
            continue;
        }
        struct record* r = (struct record*)(d->ring + d->head);
        if (r->len == 0) {
            d->used -= d->size - d->head;
            d->head = 0;
            continue;
        }
        return r;
    }
    return NULL;
}

static void release(struct direction* d, struct record* r)
{
    const size_t step = align8(sizeof(struct record) + r->len);
    d->head += step;
    d->used -= step;
    if (d->head == d->size)
        d->head = 0;
}

static void* run(void* arg)
{
    struct direction* d = arg;
    static unsigned char scratch[MAX_PACKET];
    while (!atomic_load(&stopping)) {
        uint64_t now = now_ns();
        struct record* r;
        while ((r = oldest(d)) && r->due <= now) {
            const ssize_t n = write(d->out, (unsigned char*)(r + 1), r->len);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                d->writeErrors++;
            release(d, r);
        }
        struct timespec wait, *timeout = NULL;
        if ((r = oldest(d))) {
            const uint64_t left = r->due - now;
            wait.tv_sec = (time_t)(left / 1000000000u);
            wait.tv_nsec = (long)(left % 1000000000u);
            timeout = &wait;
        } else {
            wait.tv_sec = 0; // wake now and then to see the stop flag
            wait.tv_nsec = 200000000;
            timeout = &wait;
        }
        struct pollfd p = { .fd = d->in, .events = POLLIN };
        const int ready = ppoll(&p, 1, timeout, NULL);
        if (ready <= 0 || !(p.revents & POLLIN))
            continue;
        const uint64_t due = now_ns() + d->delay;
        for (int i = 0; i < BATCH; ++i) {
            struct record* slot = reserve(d);
            unsigned char* into = slot ? (unsigned char*)(slot + 1) : scratch;
            const ssize_t n = read(d->in, into, MAX_PACKET);
            if (n <= 0)
                break; // EAGAIN: drained
            if (!slot) {
                d->dropped++;
                continue;
            }
            commit(d, slot, (uint32_t)n, due);
            d->packets++;
            d->bytes += (uint64_t)n;
        }
    }
    return NULL;
}

static int enter(const char* ns)
{
    char path[256];
    snprintf(path, sizeof path, "/var/run/netns/%s", ns);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        fprintf(stderr, "delay_line: can't enter namespace %s: %s\n", ns, strerror(errno));
        return -1;
    }
    close(fd);
    return 0;
}

static int make_tun(const char* ns, const char* dev, int offload)
{
    if (enter(ns) != 0)
        return -1;
    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        perror("delay_line: /dev/net/tun");
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s", dev);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        fprintf(stderr, "delay_line: TUNSETIFF %s: %s\n", dev, strerror(errno));
        return -1;
    }
    if (offload) {
        const unsigned flags = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
        if (ioctl(fd, TUNSETOFFLOAD, flags) != 0) {
            fprintf(stderr, "delay_line: TUNSETOFFLOAD %s: %s\n", dev, strerror(errno));
            return -1;
        }
    }
    return fd;
}

static void on_signal(int sig)
{
    (void)sig;
    atomic_store(&stopping, 1);
}

int main(int argc, char** argv)
{
    const char *nsA = NULL, *devA = NULL, *nsB = NULL, *devB = NULL;
    double delayMs = 20;
    int offload = 1;
    size_t ringMiB = 64;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        if (!strcmp(a, "--no-offload")) {
            offload = 0;
            continue;
        }
        if (!v) {
            fprintf(stderr, "delay_line: %s wants a value\n", a);
            return 2;
        }
        ++i;
        if (!strcmp(a, "--ns-a"))
            nsA = v;
        else if (!strcmp(a, "--dev-a"))
            devA = v;
        else if (!strcmp(a, "--ns-b"))
            nsB = v;
        else if (!strcmp(a, "--dev-b"))
            devB = v;
        else if (!strcmp(a, "--delay-ms"))
            delayMs = atof(v);
        else if (!strcmp(a, "--ring-mib"))
            ringMiB = (size_t)atol(v);
        else {
            fprintf(stderr, "delay_line: unknown option %s\n", a);
            return 2;
        }
    }
    if (!nsA || !devA || !nsB || !devB || delayMs < 0 || ringMiB < 1) {
        fprintf(stderr, "usage: delay_line --ns-a NS --dev-a DEV --ns-b NS --dev-b DEV --delay-ms MS"
                        " [--no-offload] [--ring-mib N]\n");
        return 2;
    }
    const int fdA = make_tun(nsA, devA, offload);
    const int fdB = fdA < 0 ? -1 : make_tun(nsB, devB, offload);
    if (fdA < 0 || fdB < 0)
        return 1;

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal; // no SA_RESTART: ppoll returns at once
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);

    const uint64_t delay = (uint64_t)(delayMs * 1e6);
    struct direction dirs[2] = {
        { .name = "a->b", .in = fdA, .out = fdB, .delay = delay },
        { .name = "b->a", .in = fdB, .out = fdA, .delay = delay },
    };
    for (int i = 0; i < 2; ++i) {
        dirs[i].size = ringMiB << 20;
        dirs[i].ring = aligned_alloc(64, dirs[i].size);
        if (!dirs[i].ring) {
            perror("delay_line: ring");
            return 1;
        }
    }
    printf("ready\n");
    fflush(stdout);
    // Signals go to the main thread only; the workers see the flag within 200 ms.
    sigset_t block, old;
    sigfillset(&block);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    for (int i = 0; i < 2; ++i)
        pthread_create(&dirs[i].thread, NULL, run, &dirs[i]);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    while (!atomic_load(&stopping))
        pause();
    for (int i = 0; i < 2; ++i) {
        pthread_join(dirs[i].thread, NULL);
        fprintf(stderr, "delay_line %s: %llu packets, %llu bytes, %llu dropped, %llu write errors\n", dirs[i].name,
            (unsigned long long)dirs[i].packets, (unsigned long long)dirs[i].bytes,
            (unsigned long long)dirs[i].dropped, (unsigned long long)dirs[i].writeErrors);
    }
    return 0;
}
