// Completion ports and overlapped I/O on epoll: idle workers lead the port's epoll sets.
//
// The port (each guarded by its mutex): a queue of completions; at most `concurrency` threads
// running between taking a completion and asking for the next (more only while
// the running ones make no progress, as when they block, which a real port
// notices by itself); waiters are woken one per completion, newest first, and a
// woken waiter's slot is reserved for it. A completion a running worker posts
// to its own port wakes nobody: that worker takes it at its next wait.
//
// Epoll sets: a port has one per processor it may run on (at most sixteen); a stream handle joins
// the set of the leader that accepted it while that holds no more than its share, else the one with
// the fewest handles. Every set watches the listeners. Each set always has one leader: an idle
// worker waiting on the port, or, while none is idle, the set's fallback thread. The leader waits
// on the set, performs the I/O that became ready, and runs the completions it found one after the
// other, as a one-thread loop would (all of one wait's: it finds more at each wait and sleeps less;
// only more than 64 wake others), leading the set again once they are done; nobody is woken for
// them. Those it keeps, and those it posts while running them, wait in the set under the set's own
// lock, so it takes them without the port's mutex: the leaders of different sets do not meet on one
// lock per request. A blocking call hands the set (and what it kept) to an idle waiter, and so does
// the watch when the leader runs long. A leader finds a handle by descriptor and generation, so a
// stale event for a closed descriptor whose number was reused is ignored. A watch thread looks for
// stalls while the port is busy.
//
// Invariants (each guarded by the handle's mutex):
//  - an operation sits in exactly one of its handle's two queues (reads,
//    writes) until it completes; it is removed and completed in one step, so
//    it posts exactly one completion;
//  - socket I/O is performed only under the handle's mutex, and closing takes
//    that mutex, marks the handle closing and cancels the queues before the
//    descriptor is closed; nobody touches the descriptor of a closing handle;
//  - a non-empty queue means its front operation last saw EAGAIN (or a read
//    found the socket drained), so the edge-triggered registration reports
//    the next change of readiness.
#include "services/framework/svc_io.h"
#include "services/framework/stable_pool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <cstddef>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <new>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <shared_mutex>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

constexpr uint64_t kWakeTag = ~0ull;
constexpr size_t kDefaultSendChunk = 1u << 20;
constexpr size_t kMaxPollers = 16;
// A leader runs at most this many of the completions it found itself: as
// many as one wait returns events, so a loop that finds many ready keeps
// running them instead of waking threads that would sleep again at once.
constexpr size_t kKeptPerWait = 64;

// A thread that finds the port's mutex held tries again this many times
// before it sleeps on it (see portLock).
constexpr int kPortSpins = 32;

// Running threads that made no progress for this long let a waiter run too.
constexpr int kStallMs = 10;
// The stall watch sleeps until woken after this many quiet looks in a row.
constexpr int kQuietLooks = 100;

struct Completion {
    DWORD bytes;
    ULONG_PTR key;
    OVERLAPPED* ov;
    DWORD error;           // 0: success
    uint32_t listener = 0; // 1 + the index of a watched listener that is ready
};

// Epoll tags of watched listeners: this in the high half, the index below.
constexpr uint64_t kListenerTagHigh = 0xFFFFFFFEull;

// A listening socket the port watches (SvcWatchListener). Every epoll set
// watches it, edge-triggered and exclusive, so a connection wakes one idle
// leader whichever set it leads; ready runs on one thread at a time, and a
// leader that finds it running knocks (state 2) so it runs once more and
// nothing that arrived meanwhile is left waiting without a new edge.
struct Listener {
    int fd = -1;
    BOOL (*ready)(void*) = nullptr;
    void* context = nullptr;
    uint64_t tag = 0;
    std::atomic<int> state{0}; // 0 idle, 1 ready runs, 2 runs and must run again
    std::mutex run;            // held while ready runs; unwatching waits for it
    bool stopped = false;
};

// A thread waiting on a port. Each thread has one; it lives as long as the
// thread, and is only signalled under the port's mutex while it is listed.
struct Waiter {
    std::condition_variable cv;
    bool granted = false; // a running slot was reserved for it
    int lead = -1;        // the epoll set a leaving leader handed to it
};

// One epoll set of a port. Its leader (an idle worker, or the set's own
// fallback thread when no worker is idle) waits on it, performs the I/O that
// became ready and, being a worker, runs a completion itself; wakefd ends its
// wait. Fields below the descriptors are guarded by the port's mutex.
struct Poller {
    int epfd = -1;
    int wakefd = -1;
    std::thread thread; // the fallback leader
    Waiter fallback;
    Waiter* leader = nullptr; // set once the port is made
    bool polling = false;     // the leader is in (or about to enter) epoll_wait
    bool kicked = false;      // wakefd written since it entered
    // Handed to a thread not yet running: a worker that comes back to wait
    // first takes the set over, so a slow wake-up leaves nothing unwatched.
    bool pending = false;
    // The leader runs completions and leads on at its next wait once none is
    // left. The stall watch hands it on if that takes long.
    bool away = false;
    std::atomic<int> awayLooks{0};
    std::atomic<int> handles{0}; // stream handles registered with the set
    bool busy = false;           // its last wait found events (only its leader looks)
    // Completions its leaders took from kept without the port's mutex: on a
    // line of the set's own, so counting progress moves no line between
    // the leaders of different sets (the watch adds them to Port::taken).
    std::atomic<uint64_t> taken{0};
    // Completions its leader found, or posted while running away from it,
    // that only it takes, under this lock instead of the port's, so the
    // leaders of different sets do not meet on one mutex per request. owner
    // is the leader they are kept for; handing the set on gives them to the
    // port's queue. Taken after the port's mutex when both are held.
    std::mutex keptLock;
    std::deque<Completion> kept;
    Waiter* owner = nullptr;
    ~Poller() {
        if (epfd >= 0)
            close(epfd);
        if (wakefd >= 0)
            close(wakefd);
    }
};

struct Port {
    std::mutex m;
    std::deque<Completion> queue;
    std::vector<Waiter*> waiters; // newest last: woken first
    int concurrency = 1;
    int running = 0;                // threads between taking a completion and the next wait
    size_t granted = 0;             // woken waiters that have not yet looked
    std::atomic<uint64_t> taken{0}; // completions taken so far: progress, for the stall check
    // Completions a worker posted while running, or found as a leader, that
    // it takes at its next waits, so nobody is woken for them; voided by the
    // stall watch (new epoch).
    size_t reserved = 0;
    uint64_t reserveEpoch = 0;
    bool forceOne = false; // a stall lets one more thread run
    bool closed = false;
    std::vector<std::unique_ptr<Poller>> pollers; // fixed once the port is made
    std::atomic<unsigned> nextPoller{0};
    // The stall watch: a thread that looks every kStallMs while the port is busy.
    std::thread watchThread;
    std::condition_variable watchCv;
    bool watchAsleep = false;
    std::vector<std::shared_ptr<Listener>> listeners; // only added while open
};

enum class OpKind { Read, Write, Transmit };

struct Op {
    OpKind kind;
    OVERLAPPED* ov;
    char* buf;
    size_t len;
    size_t done; // bytes of buf moved so far
    // Transmit: head, file, tail in turn.
    const char* head;
    size_t headLen;
    const char* tail;
    size_t tailLen;
    int file;         // -1: no file
    off_t fileOffset; // next byte of the file to send
    uint64_t fileLeft;
    size_t chunk;
    int phase; // 0 head, 1 file, 2 tail
    uint64_t total;
};

// A handle's pending operations of one direction, oldest first. Empty and
// never used, it holds no memory (a std::deque always holds some).
class OpQueue {
  public:
    bool empty() const { return head_ == ops_.size(); }
    size_t size() const { return ops_.size() - head_; }
    Op& front() { return ops_[head_]; }
    void push_back(const Op& op) { ops_.push_back(op); }
    void pop_front() {
        if (++head_ == ops_.size()) {
            clear();
        } else if (head_ >= 16 && head_ * 2 >= ops_.size()) {
            // A queue that never drains does not grow without end.
            ops_.erase(ops_.begin(), ops_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    void clear() {
        ops_.clear();
        head_ = 0;
    }
    std::vector<Op>::const_iterator begin() const {
        return ops_.begin() + static_cast<std::ptrdiff_t>(head_);
    }
    std::vector<Op>::const_iterator end() const { return ops_.end(); }

  private:
    std::vector<Op> ops_;
    size_t head_ = 0;
};

struct IoHandle {
    // References: the handle table's slot and each HandleRef a thread holds.
    // Counted only through refs() and never written by the constructor: a
    // lookup that raced the handle's end may still count on this memory while
    // it is made again for another descriptor (stable_pool.h). A slot comes
    // from the pool with a count of zero: its last reference left it so, and
    // fresh pages read as zeros.
    int refCount;
    std::atomic_ref<int> refs() { return std::atomic_ref<int>(refCount); }
    int fd = -1;
    uint32_t gen = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    bool stream = false; // socket or pipe (epoll); else a disk file
    bool socket = false;
    std::shared_ptr<Port> port;
    Poller* poller = nullptr; // stream handles: the one that performs its I/O
    ULONG_PTR key = 0;
    std::mutex m;
    OpQueue reads;
    OpQueue writes;
    bool closing = false;
    // False once a read drained the socket: the edge-triggered registration
    // reports new data, so until then a read would only meet EAGAIN. It
    // starts false: registering reports data already queued as an edge, so
    // a server that speaks first pays no read that meets EAGAIN.
    bool readable = false;
    // The peer closed or reset: a read after data then meets the end (or
    // the error) without a new edge, so reads are never skipped any more.
    bool ended = false;
    // Accepted non-blocking by the caller: its kind and mode are known
    // without a look at the descriptor (dev and ino stay 0).
    bool accepted = false;
};

void recycleHandle(IoHandle* h);

// A counted reference to a handle. The count lives in the handle itself:
// no control block to allocate, and nothing polymorphic to dispatch through
// on the close of every connection. The last reference sends the handle
// back to the pool.
class HandleRef {
  public:
    HandleRef() = default;
    explicit HandleRef(IoHandle* h) : h_(h) {
        if (h_)
            h_->refs().fetch_add(1, std::memory_order_relaxed);
    }
    HandleRef(const HandleRef& other) : HandleRef(other.h_) {}
    // Takes over a reference already counted (the handle table's).
    static HandleRef adopt(IoHandle* h) {
        HandleRef ref;
        ref.h_ = h;
        return ref;
    }
    // Gives up the reference without dropping its count (to the table).
    IoHandle* release() { return std::exchange(h_, nullptr); }
    HandleRef(HandleRef&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
    HandleRef& operator=(HandleRef other) noexcept {
        std::swap(h_, other.h_);
        return *this;
    }
    ~HandleRef() {
        if (h_ && h_->refs().fetch_sub(1, std::memory_order_acq_rel) == 1)
            recycleHandle(h_);
    }
    IoHandle* operator->() const { return h_; }
    IoHandle& operator*() const { return *h_; }
    explicit operator bool() const { return h_ != nullptr; }

  private:
    IoHandle* h_ = nullptr;
};

// Process-wide tables; never destroyed, so poller threads never outlive them.
struct Tables {
    std::shared_mutex portsLock;
    std::unordered_map<void*, std::shared_ptr<Port>> ports;
    std::mutex handlesLock; // changes to the handle slots
    std::atomic<uint32_t> nextGen{1};
};

// Handles by descriptor, looked up at every operation and every ready event
// by every worker: without a lock, so the lookups do not move a lock's line
// between cores. Each slot holds one counted reference. The slots come in
// chunks that are never moved or freed, and a handle's memory is type-stable
// (see recycleHandle), so a reader may look at a handle it found even after
// it left the slot; it keeps it only if it could count a reference while the
// handle was still live and the slot still held it. Static, so the directory
// is zero pages until used.
constexpr size_t kSlotChunkBits = 12;
constexpr size_t kSlotChunk = size_t{1} << kSlotChunkBits;
constexpr size_t kSlotChunks = (size_t{1} << 31) >> kSlotChunkBits; // any int descriptor
using HandleSlot = std::atomic<IoHandle*>;
std::atomic<HandleSlot*> g_slotChunks[kSlotChunks];

HandleSlot* findSlot(int fd) {
    if (fd < 0)
        return nullptr;
    HandleSlot* chunk =
        g_slotChunks[static_cast<size_t>(fd) >> kSlotChunkBits].load(std::memory_order_acquire);
    return chunk ? &chunk[static_cast<size_t>(fd) & (kSlotChunk - 1)] : nullptr;
}

// The slot of a descriptor, its chunk made if need be (handlesLock held).
HandleSlot& makeSlot(int fd) {
    std::atomic<HandleSlot*>& chunk = g_slotChunks[static_cast<size_t>(fd) >> kSlotChunkBits];
    HandleSlot* slots = chunk.load(std::memory_order_relaxed);
    if (slots == nullptr) {
        slots = new HandleSlot[kSlotChunk]();
        chunk.store(slots, std::memory_order_release);
    }
    return slots[static_cast<size_t>(fd) & (kSlotChunk - 1)];
}
Tables& tables() {
    static Tables* t = new Tables;
    return *t;
}

std::shared_ptr<Port> findPort(HANDLE handle) {
    Tables& t = tables();
    std::shared_lock lock(t.portsLock);
    auto it = t.ports.find(handle);
    return it == t.ports.end() ? nullptr : it->second;
}

// Removes a port from the table. Most handles closed are sockets, not ports,
// so the table is looked at under the shared lock before it is locked to erase.
std::shared_ptr<Port> takePort(HANDLE handle) {
    if (!findPort(handle))
        return nullptr;
    Tables& t = tables();
    std::unique_lock lock(t.portsLock);
    auto it = t.ports.find(handle);
    if (it == t.ports.end())
        return nullptr; // closed by another thread meanwhile
    std::shared_ptr<Port> port = std::move(it->second);
    t.ports.erase(it);
    return port;
}

// A handle's memory is type-stable: the lookups take no lock, so a late one
// may look at a handle whose last reference went; it reads a count of zero
// there, or a later handle's, never memory put to another use. Its blocks
// are handed out lowest first and go back to the system once empty, so a
// flood's handles do not stay resident, and a new handle allocates nothing
// else (its queues hold no memory until used).
StablePool& handleMemory() {
    static StablePool* memory = new StablePool(sizeof(IoHandle));
    return *memory;
}

// The last reference to a handle is gone.
void recycleHandle(IoHandle* h) {
    h->~IoHandle();
    handleMemory().release(h);
}

HandleRef newHandle() {
    void* memory = handleMemory().allocate();
    if (memory == nullptr)
        throw std::bad_alloc();
    auto* h = new (memory) IoHandle;
    return HandleRef(h);
}

HandleRef findHandle(int fd) {
    HandleSlot* slot = findSlot(fd);
    if (slot == nullptr)
        return {};
    for (;;) {
        IoHandle* h = slot->load(std::memory_order_acquire);
        if (h == nullptr)
            return {};
        // A count of zero: the handle is on its way to the pool, so it has
        // already left the slot; look again.
        int refs = h->refs().load(std::memory_order_relaxed);
        while (refs != 0 &&
               !h->refs().compare_exchange_weak(refs, refs + 1, std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
        }
        if (refs == 0)
            continue;
        HandleRef ref = HandleRef::adopt(h);
        if (slot->load(std::memory_order_acquire) == h)
            return ref; // still the slot's, and counted: it cannot go meanwhile
    }
}

HandleRef takeHandle(int fd) {
    HandleSlot* slot = findSlot(fd);
    if (slot == nullptr)
        return {};
    std::lock_guard lock(tables().handlesLock);
    return HandleRef::adopt(slot->exchange(nullptr, std::memory_order_acq_rel));
}

// Takes a port's mutex. It is held for well under a microsecond at a time, but
// every leader takes it at every wait: one that finds it held and sleeps in
// the kernel leaves its set unled and its core idle for a wake-up's time, so
// it first tries again for about as long as the holder needs.
std::unique_lock<std::mutex> portLock(Port& port) {
    for (int i = 0; i < kPortSpins; ++i) {
        if (port.m.try_lock())
            return std::unique_lock<std::mutex>(port.m, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return std::unique_lock<std::mutex>(port.m);
}

void wakePoller(Poller& poller) {
    uint64_t one = 1;
    ssize_t r = write(poller.wakefd, &one, sizeof one);
    (void)r;
}

// Wakes the stall watch when it sleeps: the port has work again (mutex held).
void wakeWatch(Port& port) {
    if (port.watchAsleep) {
        port.watchAsleep = false;
        port.watchCv.notify_one();
    }
}

// Ends a leading worker's epoll wait so it looks at the queue (mutex held).
bool kickIdleLeader(Port& port) {
    for (const std::unique_ptr<Poller>& poller : port.pollers) {
        if (poller->leader != &poller->fallback && poller->polling) {
            if (!poller->kicked) {
                poller->kicked = true;
                wakePoller(*poller);
            }
            return true;
        }
    }
    return false;
}

// Wakes one waiter per queued completion while running slots are free; a
// completion nobody is coming for then ends an idle leader's wait (mutex held).
void wakeWaiters(Port& port) {
    while (!port.waiters.empty() && port.running < port.concurrency &&
           port.granted + port.reserved < port.queue.size()) {
        Waiter* w = port.waiters.back();
        port.waiters.pop_back();
        w->granted = true;
        ++port.granted;
        ++port.running;
        w->cv.notify_one();
    }
    if (port.running < port.concurrency && port.granted + port.reserved < port.queue.size())
        kickIdleLeader(port);
    if (!port.queue.empty())
        wakeWatch(port);
}

// Completions produced while a thread works through one batch (a leader
// performing ready handles' I/O) are gathered and queued together, so the
// port's lock is taken once per batch.
thread_local Port* t_batchPort = nullptr;
thread_local std::vector<Completion>* t_batch = nullptr;
// Completions this running worker posted to its own port (see Port::reserved).
thread_local size_t t_reserved = 0;
thread_local uint64_t t_reserveEpoch = 0;
bool runsOn(const Port& port);
thread_local Waiter t_waiter;
// The set this running thread leads on at its next wait (Poller::away), on
// the port of t_running.
thread_local int t_awaySet = -1;

// Gives back this thread's reservations (mutex held).
void dropReservations(Port& port) {
    if (t_reserved != 0 && t_reserveEpoch == port.reserveEpoch)
        port.reserved -= t_reserved;
    t_reserved = 0;
}

// This thread takes count more of the queued completions itself (mutex held).
void reserve(Port& port, size_t count) {
    if (t_reserveEpoch != port.reserveEpoch) {
        t_reserveEpoch = port.reserveEpoch;
        t_reserved = 0;
    }
    t_reserved += count;
    port.reserved += count;
}

// This thread takes one completion: one of its reservations is used up, if
// any is left (mutex held).
void useReservation(Port& port) {
    if (t_reserved == 0 || t_reserveEpoch != port.reserveEpoch) {
        t_reserved = 0;
        return;
    }
    --t_reserved;
    if (port.reserved > 0)
        --port.reserved;
}

// Queues a completion and wakes who has to take it (mutex held, port open).
void enqueue(Port& port, const Completion& c) {
    port.queue.push_back(c);
    // Its poster takes it at its next wait: no other thread is woken.
    if (runsOn(port))
        reserve(port, 1);
    wakeWaiters(port);
}

void postToPort(Port& port, const Completion& c) {
    if (t_batchPort == &port) {
        t_batch->push_back(c);
        return;
    }
    if (t_awaySet >= 0 && runsOn(port)) {
        // A leader running away from its set keeps what it posts there.
        Poller& set = *port.pollers[static_cast<size_t>(t_awaySet)];
        std::lock_guard kept(set.keptLock);
        if (set.owner == &t_waiter) {
            set.kept.push_back(c);
            return;
        }
    }
    std::unique_lock lock = portLock(port);
    if (!port.closed)
        enqueue(port, c);
}

// Records an operation's result in its OVERLAPPED (if any); answers the
// count as a DWORD, clamped.
DWORD settle(OVERLAPPED* ov, uint64_t bytes, DWORD error) {
    DWORD count = static_cast<DWORD>(std::min<uint64_t>(bytes, 0xFFFFFFFFu));
    if (ov) {
        ov->Internal = error;
        ov->InternalHigh = count;
    }
    return count;
}

void complete(IoHandle& h, const Op& op, uint64_t bytes, DWORD error) {
    DWORD count = settle(op.ov, bytes, error);
    if (h.port)
        postToPort(*h.port, Completion{count, h.key, op.ov, error});
}

enum class Step { Done, WouldBlock, Failed };

// Classifies a failed call that was not interrupted; sets err on failure.
Step failedStep(int& err) {
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return Step::WouldBlock;
    err = errno;
    return Step::Failed;
}

// One attempt to move an operation on; sets err on failure.
Step stepRead(int fd, bool socket, Op& op, int& err) {
    for (;;) {
        ssize_t n;
        if (op.len == 0 && socket) {
            // A zero-byte read waits until data (or the peer's close) is there.
            char probe;
            n = recv(fd, &probe, 1, MSG_PEEK);
            if (n > 0)
                n = 0;
        } else {
            n = socket ? recv(fd, op.buf, op.len, 0) : read(fd, op.buf, op.len);
        }
        if (n >= 0) {
            op.done = static_cast<size_t>(n);
            return Step::Done;
        }
        if (errno != EINTR)
            return failedStep(err);
    }
}

// Sends from buf+done up to len; Done once all is sent.
Step sendAll(int fd, bool socket, const char* buf, size_t len, size_t& done, uint64_t& total,
             int& err) {
    while (done < len) {
        ssize_t n = socket ? send(fd, buf + done, len - done, MSG_NOSIGNAL)
                           : write(fd, buf + done, len - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failedStep(err);
        }
        done += static_cast<size_t>(n);
        total += static_cast<uint64_t>(n);
    }
    return Step::Done;
}

Step stepWrite(int fd, bool socket, Op& op, int& err) {
    if (op.kind == OpKind::Write)
        return sendAll(fd, socket, op.buf, op.len, op.done, op.total, err);
    // Transmit: head, file, tail; op.done counts within the current buffer.
    if (op.phase == 0) {
        Step s = sendAll(fd, socket, op.head, op.headLen, op.done, op.total, err);
        if (s != Step::Done)
            return s;
        op.phase = 1;
        op.done = 0;
    }
    if (op.phase == 1) {
        while (op.file >= 0 && op.fileLeft > 0) {
            size_t count = static_cast<size_t>(std::min<uint64_t>(op.fileLeft, op.chunk));
            ssize_t n = sendfile(fd, op.file, &op.fileOffset, count);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return failedStep(err);
            }
            if (n == 0)
                break; // end of file
            op.fileLeft -= static_cast<uint64_t>(n);
            op.total += static_cast<uint64_t>(n);
        }
        op.phase = 2;
        op.done = 0;
    }
    return sendAll(fd, socket, op.tail, op.tailLen, op.done, op.total, err);
}

Step stepOp(int fd, bool socket, Op& op, int& err) {
    return op.kind == OpKind::Read ? stepRead(fd, socket, op, err) : stepWrite(fd, socket, op, err);
}

uint64_t opBytes(const Op& op) {
    return op.kind == OpKind::Transmit ? op.total : op.done;
}

// Moves one of the handle's queues (reads or writes) on as far as the socket
// allows (mutex held).
void progress(IoHandle& h, OpQueue& queue) {
    bool reads = &queue == &h.reads;
    while (!queue.empty()) {
        Op& op = queue.front();
        if (reads && !h.readable)
            return;
        int err = 0;
        Step s = stepOp(h.fd, h.socket, op, err);
        if (s == Step::WouldBlock) {
            if (reads)
                h.readable = false;
            return;
        }
        // A short read emptied the socket; the next data raises a new edge.
        if (reads && s == Step::Done && op.len != 0 && op.done < op.len && !h.ended)
            h.readable = false;
        Op done = op;
        queue.pop_front();
        complete(h, done, opBytes(done), s == Step::Done ? 0 : Win32FromErrno(err));
    }
}

// Marks a handle closing and completes its pending operations as cancelled
// (mutex held).
void cancelAll(IoHandle& h) {
    h.closing = true;
    for (OpQueue* queue : {&h.reads, &h.writes}) {
        for (const Op& op : *queue)
            complete(h, op, opBytes(op), ERROR_CANCELLED);
        queue->clear();
    }
}

// Performs a ready handle's I/O in the direction epoll reported.
void performReady(IoHandle& h, uint32_t events) {
    std::lock_guard lock(h.m);
    if (h.closing)
        return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        h.readable = true;
        if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
            h.ended = true;
        progress(h, h.reads);
    }
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))
        progress(h, h.writes);
}

// Moves a set's kept completions to the port's queue, where any worker
// takes them; owner is who may keep completions there from now on (port's
// mutex held).
void spillKept(Port& port, Poller& set, Waiter* owner) {
    std::deque<Completion> spilled;
    {
        std::lock_guard kept(set.keptLock);
        set.owner = owner;
        spilled.swap(set.kept);
    }
    if (!spilled.empty() && !port.closed) {
        port.queue.insert(port.queue.end(), spilled.begin(), spilled.end());
        wakeWaiters(port);
    }
}

// Hands a set its leader leaves to an idle waiter, or else to the set's
// fallback thread, so that every set of an open port is always led (mutex held).
void handOff(Port& port, size_t index) {
    Poller& set = *port.pollers[index];
    spillKept(port, set, nullptr);
    set.polling = false;
    set.away = false;
    if (port.closed)
        return;
    Waiter* next = &set.fallback;
    if (!port.waiters.empty()) {
        next = port.waiters.back();
        port.waiters.pop_back();
    }
    next->lead = static_cast<int>(index);
    set.leader = next;
    set.pending = true;
    next->cv.notify_one();
}

// A leader that polls briefly gives way first to threads with work on its
// processor. Once its polls have given the processor away this long in all,
// the processor is not going idle: the leader sleeps, as its wake-up will
// cost no halt, and a loaded machine delays its requests no longer. A single
// yield of about a time slice means a thread there runs whole slices: polling
// would cost this leader a slice at each yield (a thread that yields is not
// woken by its data, it waits its turn), so it sleeps at once for a while
// without polling.
constexpr int kBusyPolls = 20; // at most, per series
constexpr auto kBusyYield = std::chrono::microseconds(500);
constexpr auto kSliceYield = std::chrono::milliseconds(1);
constexpr auto kPollBackoff = std::chrono::milliseconds(100);
thread_local std::chrono::steady_clock::time_point t_pollAgainAt;

bool mayPoll() {
    if (t_pollAgainAt == std::chrono::steady_clock::time_point{})
        return true; // no backoff: no clock to read
    if (std::chrono::steady_clock::now() < t_pollAgainAt)
        return false;
    t_pollAgainAt = {};
    return true;
}

// Polls a set that found work at its last wait a few times before its leader
// sleeps on it: the next request most likely comes within them, and they cost
// less than a sleep and a wake-up (on a virtual machine, an idle processor's
// halt and the interrupt that ends it). Answers what epoll_wait answered.
int pollBriefly(Poller& set, epoll_event* events) {
    auto start = std::chrono::steady_clock::now();
    auto before = start;
    for (int i = 0; i < kBusyPolls; ++i) {
        sched_yield();
        auto after = std::chrono::steady_clock::now();
        if (after - before >= kSliceYield) {
            t_pollAgainAt = after + kPollBackoff;
            return 0;
        }
        if (after - start >= kBusyYield)
            return 0;
        int n = epoll_wait(set.epfd, events, 64, 0);
        if (n != 0)
            return n;
        before = after; // the poll itself takes well under a microsecond
    }
    return 0;
}

// The leader's one wait on its set: the lock is let go for the wait and for
// performing what became ready; the completions are queued in one step.
void leadOnce(Port& port, size_t index, std::unique_lock<std::mutex>& lock, int timeoutMs,
              Waiter* keeper) {
    Poller& set = *port.pollers[index];
    set.polling = true;
    set.kicked = false;
    set.pending = false;
    lock.unlock();
    epoll_event events[64];
    int n = 0;
    if (keeper && set.busy && timeoutMs != 0 && mayPoll())
        n = pollBriefly(set, events);
    if (n == 0)
        n = epoll_wait(set.epfd, events, 64, timeoutMs);
    set.busy = n > 0;
    thread_local std::vector<Completion> batch; // kept: no allocation per wake-up
    batch.clear();
    Port* outerPort = t_batchPort;
    std::vector<Completion>* outerBatch = t_batch;
    t_batchPort = &port;
    t_batch = &batch;
    for (int i = 0; i < n; ++i) {
        uint64_t tag = events[i].data.u64;
        if (tag == kWakeTag) {
            uint64_t value;
            ssize_t r = read(set.wakefd, &value, sizeof value);
            (void)r;
            continue;
        }
        if ((tag >> 32) == kListenerTagHigh) {
            Completion ready{0, 0, nullptr, 0};
            ready.listener = static_cast<uint32_t>(tag & 0xFFFFFFFFu) + 1;
            batch.push_back(ready);
            continue;
        }
        int fd = static_cast<int>(tag & 0xFFFFFFFFu);
        uint32_t gen = static_cast<uint32_t>(tag >> 32);
        HandleRef h = findHandle(fd);
        if (!h || h->gen != gen)
            continue; // closed meanwhile; the number may already be reused
        performReady(*h, events[i].events);
    }
    t_batchPort = outerPort;
    t_batch = outerBatch;
    lock = portLock(port);
    set.polling = false;
    if (!batch.empty() && !port.closed) {
        // A worker runs what it found itself, one completion after the other,
        // as a one-thread loop would: up to kKeptPerWait are kept in the set,
        // for it alone, and nobody is woken for them (the watch hands them on
        // when they wait long); more go to the port and wake others.
        auto shared = batch.begin();
        if (keeper && set.leader == keeper) {
            std::lock_guard kept(set.keptLock);
            if (set.owner == keeper || set.kept.empty()) {
                shared += static_cast<std::ptrdiff_t>(std::min(batch.size(), kKeptPerWait));
                set.owner = keeper;
                set.kept.insert(set.kept.end(), batch.begin(), shared);
            }
        }
        if (shared != batch.end()) {
            port.queue.insert(port.queue.end(), shared, batch.end());
            wakeWaiters(port);
        }
        wakeWatch(port);
    }
}

// A set's fallback leader: it leads only while no worker is idle to, and
// hands the set to the first idle one.
void fallbackLoop(std::shared_ptr<Port> port, size_t index) {
    Poller& set = *port->pollers[index];
    std::unique_lock lock(port->m);
    for (;;) {
        set.fallback.cv.wait(lock, [&] { return port->closed || set.fallback.lead >= 0; });
        if (port->closed)
            return;
        if (set.leader != &set.fallback) {
            set.fallback.lead = -1; // a worker took the set over
            continue;
        }
        leadOnce(*port, index, lock, -1, nullptr);
        if (port->closed)
            return;
        wakeWaiters(*port);
        if (!port->waiters.empty()) {
            set.fallback.lead = -1;
            handOff(*port, index);
        }
    }
}

// Looks every kStallMs while the port is busy: when completions wait and
// nobody took one since the last look (the running threads block, or a
// worker that reserved some does not come back), reservations are voided and
// one more thread runs, as a real port lets a waiter run when a running
// thread blocks; reservations seen at two looks in a row are voided too, so
// what a worker kept waits for it at most that long. Sleeps after a quiet
// spell until the port has work again.
void watchLoop(std::shared_ptr<Port> port) {
    std::unique_lock lock(port->m);
    auto takenSoFar = [&] {
        uint64_t taken = port->taken.load(std::memory_order_relaxed);
        for (const std::unique_ptr<Poller>& set : port->pollers)
            taken += set->taken.load(std::memory_order_relaxed);
        return taken;
    };
    uint64_t lastTaken = takenSoFar();
    uint64_t keptEpoch = ~0ull; // the epoch in which reservations were last seen
    int quiet = 0;
    while (!port->closed) {
        if (quiet >= kQuietLooks) {
            port->watchAsleep = true;
            port->watchCv.wait(lock, [&] { return port->closed || !port->watchAsleep; });
            quiet = 0;
            lastTaken = takenSoFar();
            continue;
        }
        port->watchCv.wait_for(lock, std::chrono::milliseconds(kStallMs));
        if (port->closed)
            return;
        uint64_t taken = takenSoFar();
        bool moved = taken != lastTaken;
        lastTaken = taken;
        for (size_t i = 0; i < port->pollers.size(); ++i) {
            // A set whose leader runs long goes to an idle worker.
            Poller& set = *port->pollers[i];
            int looks = set.away ? set.awayLooks.load(std::memory_order_relaxed) + 1 : 0;
            set.awayLooks.store(looks, std::memory_order_relaxed);
            if (looks >= 2)
                handOff(*port, i);
        }
        // Completions a worker kept for itself since the last look go to
        // others too, as if nobody had taken any.
        bool kept = port->reserved > 0 && port->reserveEpoch == keptEpoch;
        keptEpoch = port->reserved > 0 ? port->reserveEpoch : ~0ull;
        if (kept && port->queue.size() > port->granted) {
            port->reserved = 0;
            ++port->reserveEpoch;
            wakeWaiters(*port);
        }
        if (!moved && port->queue.size() > port->granted) {
            port->reserved = 0;
            ++port->reserveEpoch;
            if (!port->waiters.empty()) {
                Waiter* w = port->waiters.back();
                port->waiters.pop_back();
                w->granted = true;
                ++port->granted;
                ++port->running;
                w->cv.notify_one();
            } else {
                port->forceOne = kickIdleLeader(*port);
            }
        }
        quiet = moved || !port->queue.empty() || port->running > 0 ? 0 : quiet + 1;
    }
}

// The processors this process may run on (taskset, cgroup cpusets): threads
// beyond them only take turns on the same cores, so a set's loop sleeps and
// wakes where one loop per core would find more ready at each wait.
unsigned usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    unsigned cpus = std::thread::hardware_concurrency();
    return cpus != 0 ? cpus : 1;
}

// Socket I/O spreads over this many pollers per port: one per usable processor, as
// many event loops as can run at once, so a leader that is preempted or runs
// long holds up only its own share of the connections. Every set watches the
// listeners, so any idle leader accepts.
size_t pollerCount() {
    return std::clamp<size_t>(usableCpus(), 1, kMaxPollers);
}

void closePort(const std::shared_ptr<Port>& port);

std::shared_ptr<Port> createPort(DWORD concurrency) {
    auto port = std::make_shared<Port>();
    port->concurrency =
        static_cast<int>(std::min<DWORD>(concurrency != 0 ? concurrency : usableCpus(), 1u << 16));
    for (size_t i = pollerCount(); i > 0; --i) {
        auto poller = std::make_unique<Poller>();
        poller->epfd = epoll_create1(EPOLL_CLOEXEC);
        poller->wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (poller->epfd < 0 || poller->wakefd < 0) {
            SetLastErrorFromErrno();
            return nullptr;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeTag;
        if (epoll_ctl(poller->epfd, EPOLL_CTL_ADD, poller->wakefd, &ev) != 0) {
            SetLastErrorFromErrno();
            return nullptr;
        }
        port->pollers.push_back(std::move(poller));
    }
    Tables& t = tables();
    {
        std::unique_lock lock(t.portsLock);
        t.ports.emplace(port.get(), port);
    }
    try {
        for (size_t i = 0; i < port->pollers.size(); ++i) {
            Poller& set = *port->pollers[i];
            {
                std::lock_guard lock(port->m);
                set.leader = &set.fallback;
                set.fallback.lead = static_cast<int>(i);
            }
            set.thread = std::thread(fallbackLoop, port, i);
        }
        port->watchThread = std::thread(watchLoop, port);
    } catch (...) {
        {
            std::unique_lock lock(t.portsLock);
            t.ports.erase(port.get());
        }
        closePort(port); // ends the pollers already started
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return port;
}

void closePort(const std::shared_ptr<Port>& port) {
    std::deque<Completion> dropped;
    {
        std::lock_guard lock(port->m);
        port->closed = true;
        dropped.swap(port->queue);
        for (const std::unique_ptr<Poller>& poller : port->pollers) {
            std::lock_guard kept(poller->keptLock);
            poller->owner = nullptr;
            poller->kept.clear();
        }
        for (Waiter* w : port->waiters)
            w->cv.notify_one();
        for (const std::unique_ptr<Poller>& poller : port->pollers)
            poller->fallback.cv.notify_one();
        port->watchCv.notify_one();
    }
    auto end = [](std::thread& thread) {
        if (!thread.joinable())
            return;
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    };
    for (const std::unique_ptr<Poller>& poller : port->pollers) {
        wakePoller(*poller);
        end(poller->thread);
    }
    end(port->watchThread);
}

// The set a new stream handle joins: the one this thread leads (a connection
// accepted by a leader stays in its loop) unless it holds more than its share,
// else the one with the fewest handles, ties taken in turn.
Poller* pollerFor(Port& port) {
    size_t count = port.pollers.size();
    size_t start = port.nextPoller.fetch_add(1);
    Poller* least = nullptr;
    int leastHandles = 0;
    for (size_t i = 0; i < count; ++i) {
        Poller* set = port.pollers[(start + i) % count].get();
        int handles = set->handles.load(std::memory_order_relaxed);
        if (!least || handles < leastHandles) {
            least = set;
            leastHandles = handles;
        }
    }
    if (runsOn(port) && t_awaySet >= 0 && static_cast<size_t>(t_awaySet) < count) {
        Poller* own = port.pollers[static_cast<size_t>(t_awaySet)].get();
        if (own->handles.load(std::memory_order_relaxed) <= leastHandles + 1)
            return own;
    }
    return least;
}

// Whether the handle in a descriptor's slot stands for the descriptor now
// open under that number, rather than one closed behind the port's back.
bool sameDescriptor(const IoHandle& slot, const struct stat& st) {
    // An accepted socket's identity was not looked at: another socket under
    // its number counts as the same one, so a live connection is never
    // cancelled by a mistaken second association.
    if (slot.accepted)
        return S_ISSOCK(st.st_mode);
    return slot.dev == st.st_dev && slot.ino == st.st_ino;
}

// Associates a descriptor with a port; FALSE with the last error set.
// accepted: a socket the caller accepted non-blocking just now, so its kind
// and mode are known, and a handle left under its number is stale.
BOOL associate(int fd, const std::shared_ptr<Port>& port, ULONG_PTR key, bool accepted) {
    struct stat st {};
    if (fd < 0 || (!accepted && fstat(fd, &st) != 0)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    HandleRef h = newHandle();
    h->fd = fd;
    h->gen = tables().nextGen.fetch_add(1);
    h->dev = st.st_dev;
    h->ino = st.st_ino;
    h->stream = accepted || (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode));
    h->socket = accepted || S_ISSOCK(st.st_mode);
    h->accepted = accepted;
    h->port = port;
    h->key = key;
    HandleRef stale;
    {
        std::lock_guard lock(tables().handlesLock);
        HandleSlot& slot = makeSlot(fd);
        IoHandle* held = slot.load(std::memory_order_relaxed);
        if (held && !accepted && sameDescriptor(*held, st)) {
            SetLastError(ERROR_INVALID_PARAMETER); // already associated
            return FALSE;
        }
        // The slot's reference to the old handle (closed behind our back; its
        // number came back) is dropped below, outside the lock.
        stale = HandleRef::adopt(slot.exchange(HandleRef(h).release(), std::memory_order_acq_rel));
    }
    if (stale) {
        std::lock_guard lock(stale->m);
        cancelAll(*stale);
    }
    if (h->stream) {
        h->poller = pollerFor(*port);
        int flags = accepted ? O_NONBLOCK : fcntl(fd, F_GETFL);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.u64 = (static_cast<uint64_t>(h->gen) << 32) | static_cast<uint32_t>(fd);
        // A socket accepted non-blocking pays no second fcntl.
        if (flags < 0 ||
            ((flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) ||
            epoll_ctl(h->poller->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            DWORD code = SetLastErrorFromErrno();
            takeHandle(fd);
            SetLastError(code);
            return FALSE;
        }
        if (h->poller->handles.fetch_add(1) >= 1) {
            // The set watches more than one handle now: a leader away goes,
            // unless it is this thread, which leads it again when done.
            std::lock_guard lock(port->m);
            for (size_t i = 0; i < port->pollers.size(); ++i)
                if (port->pollers[i].get() == h->poller && h->poller->away &&
                    h->poller->leader != &t_waiter)
                    handOff(*port, i);
        }
    }
    return TRUE;
}

uint64_t overlappedOffset(const OVERLAPPED* ov) {
    return (static_cast<uint64_t>(ov->OffsetHigh) << 32) | ov->Offset;
}

// Waits until a non-blocking descriptor is ready for the direction given.
void waitReady(int fd, short events) {
    pollfd p{fd, events, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

// Performs an operation at once on a descriptor of the kind given, waiting on
// a non-blocking socket as needed.
BOOL performNow(int fd, bool socket, bool disk, Op& op, LPDWORD bytes) {
    int err = 0;
    Step s;
    if (disk && op.kind != OpKind::Transmit) {
        for (;;) {
            ssize_t n;
            if (op.ov)
                n = op.kind == OpKind::Read
                        ? pread(fd, op.buf + op.done, op.len - op.done,
                                static_cast<off_t>(overlappedOffset(op.ov) + op.done))
                        : pwrite(fd, op.buf + op.done, op.len - op.done,
                                 static_cast<off_t>(overlappedOffset(op.ov) + op.done));
            else
                n = op.kind == OpKind::Read ? read(fd, op.buf + op.done, op.len - op.done)
                                            : write(fd, op.buf + op.done, op.len - op.done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                err = errno;
                s = Step::Failed;
                break;
            }
            op.done += static_cast<size_t>(n);
            // A disk read may come back short only at end of file; a write goes on.
            if (op.kind == OpKind::Read || n == 0 || op.done == op.len) {
                s = Step::Done;
                break;
            }
        }
    } else {
        for (;;) {
            s = stepOp(fd, socket, op, err);
            if (s != Step::WouldBlock)
                break;
            waitReady(fd, op.kind == OpKind::Read ? POLLIN : POLLOUT);
        }
    }
    DWORD code = s == Step::Done ? 0 : Win32FromErrno(err);
    DWORD count = settle(op.ov, opBytes(op), code);
    if (bytes)
        *bytes = count;
    if (code != 0) {
        SetLastError(code);
        return FALSE;
    }
    return TRUE;
}

// Performs an operation at once on a descriptor no port knows.
BOOL performUnassociated(int fd, Op& op, LPDWORD bytes) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return performNow(fd, S_ISSOCK(st.st_mode), S_ISREG(st.st_mode) || S_ISBLK(st.st_mode), op,
                      bytes);
}

// Starts an operation: through the handle's port when it has one.
BOOL startOp(int fd, Op& op, LPDWORD bytes) {
    if (bytes)
        *bytes = 0;
    HandleRef h = op.ov ? findHandle(fd) : HandleRef();
    if (!h)
        return performUnassociated(fd, op, bytes);
    op.ov->Internal = ERROR_IO_PENDING;
    op.ov->InternalHigh = 0;
    std::unique_lock lock(h->m);
    if (h->closing) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!h->stream) {
        // Disk files are done at once, under the handle's lock so that a close
        // waits for them; the completion still goes through the port. The
        // handle knows its kind, so the descriptor is not looked at again.
        DWORD count = 0;
        BOOL ok = performNow(fd, h->socket, true, op, &count);
        complete(*h, op, count, ok ? 0 : GetLastError());
    } else {
        // A queue that was not empty waits for readiness; its front moves first.
        OpQueue& queue = op.kind == OpKind::Read ? h->reads : h->writes;
        queue.push_back(op);
        if (queue.size() == 1)
            progress(*h, queue);
    }
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

Op newOp(OpKind kind, OVERLAPPED* ov) {
    Op op{};
    op.kind = kind;
    op.ov = ov;
    op.file = -1;
    return op;
}

// A read or write of one caller buffer (a write's buffer is only read).
BOOL startBufferOp(OpKind kind, HANDLE handle, void* buffer, DWORD length, LPDWORD bytes,
                   LPOVERLAPPED overlapped) {
    if (buffer == nullptr && length != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    try {
        Op op = newOp(kind, overlapped);
        op.buf = static_cast<char*>(buffer);
        op.len = length;
        return startOp(SvcFdFromHandle(handle), op, bytes);
    } catch (...) {
        SetLastError(ERROR_OUTOFMEMORY);
        return FALSE;
    }
}

// The away set goes to another thread (port's mutex held).
void leaveAwaySet(Port& port) {
    if (t_awaySet >= 0) {
        Poller& set = *port.pollers[static_cast<size_t>(t_awaySet)];
        if (set.away && set.leader == &t_waiter)
            handOff(port, static_cast<size_t>(t_awaySet));
        t_awaySet = -1;
    }
}

// The port a thread counts as running on, from taking a completion until its
// next wait there or its end.
struct RunningSlot {
    std::shared_ptr<Port> port;
    RunningSlot() = default;
    RunningSlot(const RunningSlot&) = delete;
    RunningSlot& operator=(const RunningSlot&) = delete;
    ~RunningSlot() { release(); }
    void release() {
        std::shared_ptr<Port> p = std::move(port);
        if (!p)
            return;
        std::unique_lock lock = portLock(*p);
        --p->running;
        dropReservations(*p);
        leaveAwaySet(*p);
        wakeWaiters(*p);
    }
};
thread_local RunningSlot t_running;

bool runsOn(const Port& port) {
    return t_running.port.get() == &port;
}

enum class Take { Completion, Timeout, Closed };

// The port this thread last waited on. A worker waits on one port again and
// again: it is looked up in the table once. Its address is its handle, and
// this reference keeps that address from naming another port meanwhile; a
// wait that finds it closed, or its close on this thread, lets it go.
thread_local std::shared_ptr<Port> t_port;

// When a wait for a completion gives up. The clock is read only once the
// thread has to wait: a completion taken at once needs no deadline.
class Deadline {
  public:
    explicit Deadline(DWORD timeout) : timeout_(timeout) {}
    bool endless() const { return timeout_ == INFINITE; }
    std::chrono::steady_clock::time_point at() {
        if (!known_) {
            at_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_);
            known_ = true;
        }
        return at_;
    }
    bool passed() { return !endless() && std::chrono::steady_clock::now() >= at(); }
    // Milliseconds left, for an epoll wait (-1: none).
    int msLeft() {
        if (endless())
            return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        at() - std::chrono::steady_clock::now())
                        .count() +
                    1;
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
    }

  private:
    DWORD timeout_;
    bool known_ = false;
    std::chrono::steady_clock::time_point at_;
};

// Takes the port's next completion for this thread, as a completion port lets a
// thread run: when a slot is free, or with the slot a waker reserved for it.
// With nothing to take it leads an epoll set nobody leads: it performs the
// I/O that becomes ready and, when a slot is free, runs a completion of it
// itself (handing the set to an idle waiter), so a ready socket's completion
// needs no other thread. Otherwise it waits to be woken.
Take takeCompletion(const std::shared_ptr<Port>& p, Completion& out, Deadline& deadline) {
    if (t_awaySet >= 0 && t_running.port == p) {
        // A leader running away from its set takes what it kept there
        // without the port's mutex; it stays counted as running.
        Poller& set = *p->pollers[static_cast<size_t>(t_awaySet)];
        std::unique_lock kept(set.keptLock);
        if (set.owner == &t_waiter && !set.kept.empty()) {
            out = set.kept.front();
            set.kept.pop_front();
            kept.unlock();
            set.taken.fetch_add(1, std::memory_order_relaxed);
            set.awayLooks.store(0, std::memory_order_relaxed);
            return Take::Completion;
        }
    }
    if (t_running.port && t_running.port != p)
        t_running.release();
    std::shared_ptr<Port> previous = std::move(t_running.port); // released after the lock
    std::unique_lock lock = portLock(*p);
    if (previous)
        --p->running;
    Waiter& w = t_waiter;
    int leading = -1; // the set this thread leads
    if (t_awaySet >= 0) {
        Poller& set = *p->pollers[static_cast<size_t>(t_awaySet)];
        if (set.away && set.leader == &w) {
            set.away = false;
            leading = t_awaySet;
        }
        t_awaySet = -1;
    }
    auto runAway = [&] {
        // The reference it gave up above comes back: no count moves on a
        // control block every worker of the port shares.
        t_running.port = previous == p ? std::move(previous) : p;
        if (leading >= 0) {
            // The set is led on at this thread's next wait, without waking
            // anyone; a blocking call hands it on, and so does the watch when
            // the completion runs long.
            Poller& set = *p->pollers[static_cast<size_t>(leading)];
            set.away = true;
            set.awayLooks = 0;
            t_awaySet = leading;
            wakeWatch(*p);
        }
        if (!p->queue.empty())
            wakeWaiters(*p);
        return Take::Completion;
    };
    auto take = [&] {
        out = std::move(p->queue.front());
        p->queue.pop_front();
        p->taken.fetch_add(1, std::memory_order_relaxed);
        useReservation(*p);
        return runAway();
    };
    // What this leader kept in its set (none: false).
    auto takeKept = [&] {
        Poller& set = *p->pollers[static_cast<size_t>(leading)];
        std::lock_guard kept(set.keptLock);
        if (set.owner != &w || set.kept.empty())
            return false;
        out = set.kept.front();
        set.kept.pop_front();
        set.taken.fetch_add(1, std::memory_order_relaxed);
        return true;
    };
    auto leave = [&](Take how) {
        if (leading >= 0)
            handOff(*p, static_cast<size_t>(leading));
        return how;
    };
    for (;;) {
        if (p->closed) {
            dropReservations(*p);
            return Take::Closed;
        }
        if (!p->queue.empty() && (p->running < p->concurrency || p->forceOne)) {
            p->forceOne = false;
            ++p->running;
            return take();
        }
        if (leading >= 0) {
            if (p->running < p->concurrency || p->forceOne) {
                if (takeKept()) {
                    p->forceOne = false;
                    ++p->running;
                    return runAway();
                }
            } else {
                // No slot: what it found goes to whoever gets one first.
                spillKept(*p, *p->pollers[static_cast<size_t>(leading)], &w);
            }
        }
        // Not taking now: what this thread reserved is left to others.
        dropReservations(*p);
        if (deadline.passed())
            return leave(Take::Timeout);
        if (leading < 0) {
            for (size_t i = 0; i < p->pollers.size(); ++i) {
                Poller& set = *p->pollers[i];
                if (set.pending) {
                    set.leader = &w; // its assignee has not started: this one leads
                    set.pending = false;
                    leading = static_cast<int>(i);
                    break;
                }
            }
        }
        if (leading >= 0) {
            leadOnce(*p, static_cast<size_t>(leading), lock, deadline.msLeft(), &w);
            continue;
        }
        w.granted = false;
        w.lead = -1;
        p->waiters.push_back(&w);
        auto ready = [&] { return w.granted || w.lead >= 0 || p->closed; };
        if (deadline.endless())
            w.cv.wait(lock, ready);
        else
            w.cv.wait_until(lock, deadline.at(), ready);
        if (w.lead >= 0) {
            // Handed a set by its leaving leader, unless another took it over.
            Poller& set = *p->pollers[static_cast<size_t>(w.lead)];
            if (set.leader == &w) {
                leading = w.lead;
                set.pending = false; // taken up: nobody else takes it over
            }
            w.lead = -1;
            continue;
        }
        if (w.granted) {
            w.granted = false;
            --p->granted;
            if (!p->queue.empty() && !p->closed)
                return take(); // the waker counted this thread as running
            --p->running;
            continue;
        }
        auto listed = std::find(p->waiters.begin(), p->waiters.end(), &w);
        if (listed != p->waiters.end())
            p->waiters.erase(listed);
    }
}

// Stops watching a listener in every set (its run mutex held).
void stopListener(Port& port, Listener& l) {
    l.stopped = true;
    for (const std::unique_ptr<Poller>& set : port.pollers) {
        epoll_ctl(set->epfd, EPOLL_CTL_DEL, l.fd, nullptr);
        set->handles.fetch_sub(1);
    }
}

// A watched listener is ready: its call runs here, counted as running, unless
// another thread runs it now; that one is told to run it once more.
void runListener(Port& port, uint32_t index) {
    std::shared_ptr<Listener> l;
    {
        std::lock_guard lock(port.m);
        if (index >= port.listeners.size())
            return;
        l = port.listeners[index];
    }
    for (int idle = 0; !l->state.compare_exchange_strong(idle, 1); idle = 0) {
        int running = 1;
        if (l->state.compare_exchange_strong(running, 2) || running == 2)
            return; // the thread running it looks again
    }
    {
        std::lock_guard run(l->run);
        if (l->stopped) {
            l->state.store(0);
            return;
        }
        for (;;) {
            if (!l->ready(l->context)) {
                stopListener(port, *l);
                l->state.store(0);
                return;
            }
            int running = 1;
            if (l->state.compare_exchange_strong(running, 0))
                break;
            l->state.store(1); // knocked while it ran
        }
    }
    // ready answered with connections still waiting (it gave up for a while,
    // out of descriptors): no new edge reports them, so the port does.
    pollfd waiting{l->fd, POLLIN, 0};
    if (poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN)) {
        Completion again{0, 0, nullptr, 0};
        again.listener = index + 1;
        postToPort(port, again);
    }
}

} // namespace

BOOL SvcWatchListener(HANDLE port, SOCKET listener, BOOL (*ready)(void* context), void* context) {
    std::shared_ptr<Port> p = findPort(port);
    if (!p || listener < 0 || ready == nullptr) {
        SetLastError(p ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    try {
        auto l = std::make_shared<Listener>();
        l->fd = listener;
        l->ready = ready;
        l->context = context;
        std::lock_guard lock(p->m);
        if (p->closed) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        l->tag = (kListenerTagHigh << 32) | static_cast<uint32_t>(p->listeners.size());
        // Edge-triggered: connections already waiting raise the first edge.
        // Exclusive: a connection wakes one waiting leader, not every set's.
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
        ev.data.u64 = l->tag;
        for (size_t i = 0; i < p->pollers.size(); ++i) {
            if (epoll_ctl(p->pollers[i]->epfd, EPOLL_CTL_ADD, listener, &ev) != 0) {
                DWORD code = SetLastErrorFromErrno();
                while (i-- > 0)
                    epoll_ctl(p->pollers[i]->epfd, EPOLL_CTL_DEL, listener, nullptr);
                SetLastError(code);
                return FALSE;
            }
        }
        p->listeners.push_back(l);
        for (size_t i = 0; i < p->pollers.size(); ++i) {
            Poller& set = *p->pollers[i];
            set.handles.fetch_add(1);
            if (set.away)
                handOff(*p, i);
        }
        return TRUE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

void SvcUnwatchListener(HANDLE port, SOCKET listener) {
    std::shared_ptr<Port> p = findPort(port);
    if (!p)
        return;
    std::vector<std::shared_ptr<Listener>> listeners;
    {
        std::lock_guard lock(p->m);
        listeners = p->listeners;
    }
    for (const std::shared_ptr<Listener>& l : listeners) {
        if (l->fd != listener)
            continue;
        std::lock_guard run(l->run);
        if (!l->stopped)
            stopListener(*p, *l);
    }
}

BOOL StartIoEmulation(void) {
    return TRUE;
}

void StopIoEmulation(void) {}

HANDLE SvcCreateIoCompletionPort(HANDLE handle, HANDLE port, ULONG_PTR key, DWORD concurrency) {
    try {
        std::shared_ptr<Port> p;
        bool created = false;
        if (port == nullptr) {
            p = createPort(concurrency);
            if (!p)
                return nullptr;
            created = true;
        } else {
            p = findPort(port);
            if (!p || handle == INVALID_HANDLE_VALUE) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return nullptr;
            }
        }
        if (handle != INVALID_HANDLE_VALUE && !associate(SvcFdFromHandle(handle), p, key, false)) {
            if (created) {
                DWORD code = GetLastError();
                SvcCloseHandle(p.get());
                SetLastError(code);
            }
            return nullptr;
        }
        return p.get();
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

HANDLE SvcAssociateAcceptedSocket(SOCKET socket, HANDLE port, ULONG_PTR key) {
    try {
        std::shared_ptr<Port> p = findPort(port);
        if (!p) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        return associate(socket, p, key, true) ? p.get() : nullptr;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

void SvcBlockingCall(void) {
    t_running.release();
}

BOOL SvcGetQueuedCompletionStatus(HANDLE port, LPDWORD bytes, ULONG_PTR* key,
                                  LPOVERLAPPED* overlapped, DWORD timeout) {
    auto clear = [&] {
        if (bytes)
            *bytes = 0;
        if (key)
            *key = 0;
        if (overlapped)
            *overlapped = nullptr;
    };
    clear();
    if (!bytes || !key || !overlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (t_port.get() != port) {
        std::shared_ptr<Port> found = findPort(port);
        if (!found) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        t_port = std::move(found);
    }
    const std::shared_ptr<Port>& p = t_port;
    Deadline deadline(timeout);
    Completion c{};
    for (;;) {
        Take taken = takeCompletion(p, c, deadline);
        if (taken != Take::Completion) {
            if (taken == Take::Closed)
                t_port.reset();
            SetLastError(taken == Take::Closed ? ERROR_ABANDONED_WAIT_0 : WAIT_TIMEOUT);
            return FALSE;
        }
        if (c.listener == 0)
            break;
        runListener(*p, c.listener - 1);
    }
    *bytes = c.bytes;
    *key = c.key;
    *overlapped = c.ov;
    if (c.error != 0) {
        SetLastError(c.error);
        return FALSE;
    }
    return TRUE;
}

BOOL SvcPostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key,
                                   LPOVERLAPPED overlapped) {
    std::shared_ptr<Port> p = findPort(port);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    try {
        std::unique_lock lock = portLock(*p);
        if (p->closed) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        enqueue(*p, Completion{bytes, key, overlapped, 0});
    } catch (...) {
        SetLastError(ERROR_OUTOFMEMORY);
        return FALSE;
    }
    return TRUE;
}

HANDLE SvcCreateFile(LPCSTR name, DWORD access, DWORD share, void* security, DWORD disposition,
                     DWORD flags, HANDLE templateFile) {
    (void)share;
    (void)security;
    (void)flags; // FILE_FLAG_OVERLAPPED changes nothing here
    (void)templateFile;
    if (name == nullptr || *name == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    int mode = O_RDONLY;
    if ((access & GENERIC_READ) && (access & GENERIC_WRITE))
        mode = O_RDWR;
    else if (access & GENERIC_WRITE)
        mode = O_WRONLY;
    mode |= O_CLOEXEC;
    int fd = -1;
    bool existed = false;
    switch (disposition) {
    case CREATE_NEW:
        fd = open(name, mode | O_CREAT | O_EXCL, 0600);
        break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
        fd = open(name, mode | O_CREAT | O_EXCL, 0600);
        if (fd < 0 && errno == EEXIST) {
            existed = true;
            fd = open(name, mode | (disposition == CREATE_ALWAYS ? O_TRUNC : 0));
        }
        break;
    case OPEN_EXISTING:
        fd = open(name, mode);
        break;
    case TRUNCATE_EXISTING:
        fd = open(name, mode | O_TRUNC);
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (fd < 0) {
        if (errno == EEXIST)
            SetLastError(ERROR_FILE_EXISTS);
        else
            SetLastErrorFromErrno();
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return SvcHandleFromFd(fd);
}

BOOL SvcReadFile(HANDLE handle, LPVOID buffer, DWORD length, LPDWORD read,
                 LPOVERLAPPED overlapped) {
    return startBufferOp(OpKind::Read, handle, buffer, length, read, overlapped);
}

BOOL SvcWriteFile(HANDLE handle, LPCVOID buffer, DWORD length, LPDWORD written,
                  LPOVERLAPPED overlapped) {
    return startBufferOp(OpKind::Write, handle, const_cast<void*>(buffer), length, written,
                         overlapped);
}

BOOL SvcTransmitFile(SOCKET socket, HANDLE file, DWORD bytesToWrite, DWORD bytesPerSend,
                     LPOVERLAPPED overlapped, LPTRANSMIT_FILE_BUFFERS buffers, DWORD flags) {
    (void)flags;
    try {
        Op op = newOp(OpKind::Transmit, overlapped);
        if (buffers) {
            op.head = static_cast<const char*>(buffers->Head);
            op.headLen = buffers->Head ? buffers->HeadLength : 0;
            op.tail = static_cast<const char*>(buffers->Tail);
            op.tailLen = buffers->Tail ? buffers->TailLength : 0;
        }
        if (file != nullptr && file != INVALID_HANDLE_VALUE) {
            op.file = SvcFdFromHandle(file);
            if (overlapped) {
                op.fileOffset = static_cast<off_t>(overlappedOffset(overlapped));
            } else {
                // Without an OVERLAPPED the file is sent from its file pointer.
                off_t here = lseek(op.file, 0, SEEK_CUR);
                op.fileOffset = here < 0 ? 0 : here;
            }
            op.fileLeft = bytesToWrite ? bytesToWrite : UINT64_MAX;
            op.chunk = bytesPerSend ? bytesPerSend : kDefaultSendChunk;
        }
        return startOp(socket, op, nullptr) ? TRUE : FALSE;
    } catch (...) {
        SetLastError(ERROR_OUTOFMEMORY);
        return FALSE;
    }
}

BOOL SvcCloseHandle(HANDLE handle) {
    if (handle == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    try {
        if (std::shared_ptr<Port> port = takePort(handle)) {
            if (t_port == port)
                t_port.reset();
            closePort(port);
            return TRUE;
        }
        int fd = SvcFdFromHandle(handle);
        HandleRef h = takeHandle(fd);
        if (h) {
            // Taking the mutex waits for an operation being performed right now.
            std::lock_guard lock(h->m);
            if (h->poller) {
                // Not left to the close: a child forked or spawned meanwhile
                // may hold the socket until it execs, and the registration
                // lives as long as any descriptor of it does.
                epoll_ctl(h->poller->epfd, EPOLL_CTL_DEL, fd, nullptr);
                h->poller->handles.fetch_sub(1);
            }
            cancelAll(*h);
        }
        if (close(fd) != 0 && errno != EINTR) {
            SetLastErrorFromErrno();
            return FALSE;
        }
        return TRUE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

int SvcCloseSocket(SOCKET socket) {
    return SvcCloseHandle(SvcHandleFromFd(socket)) ? 0 : SOCKET_ERROR;
}

BOOL SvcShutdownOrphanedSocket(SOCKET socket, ULONG_PTR key) {
    HandleSlot* slot = findSlot(socket);
    HandleRef h = findHandle(socket);
    if (!h || !h->socket || h->key != key)
        return FALSE;
    std::lock_guard lock(h->m);
    if (slot == nullptr || slot->load(std::memory_order_acquire) != &*h)
        return FALSE;
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return FALSE;
    bool gone = info.tcpi_state == TCP_CLOSE;
    if (!gone && (info.tcpi_state == TCP_CLOSE_WAIT || info.tcpi_state == TCP_LAST_ACK ||
                  info.tcpi_state == TCP_CLOSING)) {
        int unread = 0;
        gone = std::min(info.tcpi_last_data_recv, info.tcpi_last_data_sent) >= 5000 &&
               ioctl(socket, FIONREAD, &unread) == 0 && unread == 0;
    }
    if (!gone)
        return FALSE;
    // A reset socket is no longer connected: there is nothing to shut down.
    return shutdown(socket, SHUT_RDWR) == 0 || errno == ENOTCONN;
}

BOOL SvcShutdownSocket(SOCKET socket, ULONG_PTR key, DWORD quietMs, const char* farewell) {
    HandleSlot* slot = findSlot(socket);
    HandleRef h = findHandle(socket);
    if (!h || !h->socket || h->key != key) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A close under way takes the slot first and then this mutex, so while
    // the slot still holds the handle here the descriptor is this socket.
    std::lock_guard lock(h->m);
    if (slot == nullptr || slot->load(std::memory_order_acquire) != &*h) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (quietMs != 0) {
        tcp_info info{};
        socklen_t size = sizeof info;
        if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
            SetLastErrorFromErrno();
            return FALSE;
        }
        if (std::min(info.tcpi_last_data_recv, info.tcpi_last_data_sent) < quietMs) {
            SetLastError(ERROR_SUCCESS);
            return FALSE;
        }
    }
    // Sent ahead of the shutdown's end of stream; a line the buffer cannot
    // take whole is not worth a wait.
    if (farewell != nullptr && h->writes.empty())
        (void)send(socket, farewell, std::strlen(farewell), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (shutdown(socket, SHUT_RDWR) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    return TRUE;
}
