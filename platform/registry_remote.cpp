// Another machine's hive over an ssh child running `mvreg --serve`.
#include "platform/registry_remote.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/fd_io.h"
#include "platform/registry_store.h"
#include "platform/remote_command.h"
#include "platform/registry_wire.h"

extern char** environ;

namespace mvremote {

// One key's values as a listing fetched them.
struct Snapshot {
    std::vector<std::string> names;
    std::vector<DWORD> types;
    std::vector<std::string> data;
};

// A cached batch of enumerated entries of one key.
struct Batch {
    uint32_t handle = 0;
    DWORD first = 0;
    uint64_t generation = 0;
    int64_t takenMs = 0;
    bool values = false;
    std::vector<std::string> names;
    std::vector<DWORD> types;
    std::vector<std::string> data;
    // Subkeys fetched with their values: folded name -> entry, and the values.
    std::unordered_map<std::string, size_t> byName;
    std::vector<Snapshot> snapshots;
    // Version 3: every name's place in the batch (folded name -> entry).
    std::unordered_map<std::string, size_t> places;
};

// A key opened through the link, known by its path from a root so that it
// can be opened again on a new session. `real` is the other side's handle in
// session `session` (0: not open there yet, as for a subkey opened from a
// listing's snapshot, which needs no request until a call needs the key).
struct Ref {
    uint32_t root = 0;
    std::string path;
    REGSAM access = 0;
    uint32_t real = 0;
    uint64_t session = 0;
    bool snapshot = false;
    bool created = false; // made by the change group held here: not there yet
    uint64_t generation = 0;
    int64_t takenMs = 0;
    Snapshot values;
};

// What the far end told of a key lately (version 3): its values and its
// subkeys' names, each when it came whole.
struct Known {
    uint64_t generation = 0;
    int64_t takenMs = 0;
    bool hasValues = false;
    Snapshot values;
    // Values fetched for a listing hold only the names asked then: another
    // name is not known from them.
    bool partial = false;
    std::unordered_set<std::string> asked; // folded
    bool hasChildren = false;
    std::unordered_set<std::string> children; // folded
    std::vector<std::string> childNames;      // as stored, in the hive's order
};

// A change of a group held here (version 3), naming its key by path so that
// it travels whole whatever the session: kGroupKey (mode 2: made by the
// group), a value write, a key delete, begin, commit or rollback.
struct Held {
    uint32_t root = 0;
    std::string path;
    uint8_t op = 0;
    std::string fields;
};

struct Link {
    std::string machine; // folded, the map's key
    std::string host;    // as the caller spelled it
    int fd = -1;
    pid_t child = -1;
    int version = 2;
    int users = 0;           // under the links' lock
    bool lost = false;       // under `turn`
    int64_t lostMs = 0;      // when it was lost
    uint64_t session = 1;    // counts the ssh children started
    std::mutex turn;         // one request at a time
    uint64_t generation = 0; // bumped by every write
    std::vector<Batch> batches;
    std::unordered_map<uint32_t, Ref> refs; // by the handle given out
    uint32_t nextRef = mvwire::kRootCurrentUser;
    // The change group: its open levels here, whether its requests are still
    // held back to travel whole, and the failure that ended it early.
    int depth = 0;
    bool holding = false;
    LONG broken = ERROR_SUCCESS;
    std::vector<std::string> held;
    // Version 3: the whole group is held here, keys by path; the far end
    // never holds it open.
    std::vector<Held> held3;
    std::unordered_set<std::string> created; // keys the group makes, by pathKey
    bool structural = false;                 // the group deletes keys
    // The reads answered inside the group from the far hive as it was
    // (kCheck, tried first where the group is applied), and every check's
    // read, to note each once.
    std::vector<Held> checks;
    std::unordered_set<std::string> checked;
    // Versions before: the group is open over there, and lost with the link.
    bool farGroup = false;
    int owed = 0;                                   // answers to closes sent and not read yet
    std::unordered_map<std::string, Known> known;   // by pathKey
    std::unordered_map<uint32_t, int64_t> listings; // handle -> when its index 0 was asked
    // The value names read of keys a listing named: what a listing's next
    // batch brings of each key (folded, at most kMaxAsked).
    std::vector<std::string> wanted;
};

namespace {

// A lost link is started again on a later call, not sooner than this after
// the loss (the calls between answer ERROR_UNEXP_NET_ERR at once).
constexpr int64_t kReviveMs = 5000;

std::mutex linksLock;
std::map<std::string, Link*> links; // live links by machine

int64_t nowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

} // namespace

int callTimeoutMs() {
    const char* env = std::getenv("MERVANE_REMOTE_TIMEOUT");
    long seconds = env != nullptr ? std::strtol(env, nullptr, 10) : 0;
    return seconds > 0 && seconds <= 86400 ? static_cast<int>(seconds * 1000) : 30000;
}

namespace {

// How long a listing's snapshot answers for the keys opened from it:
// MERVANE_REMOTE_CACHE_SECONDS, else 3.
int64_t snapshotMs() {
    const char* env = std::getenv("MERVANE_REMOTE_CACHE_SECONDS");
    long seconds = env != nullptr ? std::strtol(env, nullptr, 10) : 0;
    return seconds > 0 && seconds <= 3600 ? static_cast<int64_t>(seconds) * 1000 : 3000;
}

void endChild(Link* link) {
    if (link->fd >= 0) {
        ::close(link->fd);
        link->fd = -1;
    }
    if (link->child > 0) {
        // ssh ends when its input does; one stuck on a dead network is ended.
        int status = 0;
        for (int waited = 0;; ++waited) {
            pid_t done = waitpid(link->child, &status, WNOHANG);
            if (done != 0 && !(done < 0 && errno == EINTR))
                break;
            if (waited == 200)
                kill(link->child, SIGKILL);
            usleep(10000);
        }
        link->child = -1;
    }
}

// The link is unusable from now on: its child is ended at once, so a stalled
// ssh holds nothing on either side.
void lose(Link* link) {
    link->lost = true;
    link->lostMs = nowMs();
    link->batches.clear();
    link->held.clear();
    link->holding = false;
    link->owed = 0;
    link->known.clear();
    if (link->depth > 0 && link->farGroup && link->broken == ERROR_SUCCESS)
        link->broken = ERROR_UNEXP_NET_ERR;
    if (link->fd >= 0)
        shutdown(link->fd, SHUT_RDWR);
    if (link->child > 0)
        kill(link->child, SIGKILL);
}

} // namespace

// The ssh command's words: MERVANE_SSH split on blanks, else "ssh".
std::vector<std::string> sshWords() {
    std::vector<std::string> words;
    const char* env = std::getenv("MERVANE_SSH");
    std::string_view rest = env != nullptr ? env : "";
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        size_t end = rest.find_first_of(" \t");
        words.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end);
    }
    if (words.empty())
        words.emplace_back("ssh");
    return words;
}

namespace {

// Copies a far end's stderr to ours until it ends: its first kStderrBytes,
// then a note, then nothing (a far end cannot flood the tool's output).
constexpr size_t kStderrBytes = 64u << 10;
void passStderr(int fd) {
    size_t passed = 0;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        size_t take =
            std::min(static_cast<size_t>(n), kStderrBytes - std::min(passed, kStderrBytes));
        if (take > 0 && !MvWriteAll(2, buffer, take))
            take = 0;
        if (passed < kStderrBytes && passed + static_cast<size_t>(n) >= kStderrBytes) {
            static const char note[] = "\n[the remote machine's further messages are left out]\n";
            MvWriteAll(2, note, sizeof note - 1);
        }
        passed += static_cast<size_t>(n);
    }
    ::close(fd);
}

LONG start(Link* link, std::string_view machine) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return ERROR_BAD_NETPATH;
    std::vector<std::string> words = sshWords();
    for (const char* w : {"-o", "BatchMode=yes", "--"})
        words.emplace_back(w);
    words.emplace_back(machine);
    words.emplace_back("mvreg");
    words.emplace_back("--serve");
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // What the far end says on stderr reaches ours, up to a bound.
    int errs[2] = {-1, -1};
    if (pipe2(errs, O_CLOEXEC) == 0)
        posix_spawn_file_actions_adddup2(&actions, errs[1], 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    link->fd = fds[0];
    if (errs[1] >= 0) {
        ::close(errs[1]);
        if (rc == 0)
            std::thread(passStderr, errs[0]).detach();
        else
            ::close(errs[0]);
    }
    if (rc != 0) {
        endChild(link);
        return ERROR_BAD_NETPATH;
    }
    link->child = pid;
    std::string greeting;
    if (mvwire::readFrame(link->fd, &greeting, 64, callTimeoutMs()) != 1 ||
        (greeting != mvwire::kWireGreeting && greeting != mvwire::kWireGreetingV3 &&
         greeting != mvwire::kWireGreetingV2 && greeting != mvwire::kWireGreetingV1)) {
        lose(link);
        endChild(link);
        return ERROR_BAD_NETPATH;
    }
    // A far end of version 3 would apply a group without checking its
    // reads: it is spoken to as one of version 2 (the group open there from
    // its first read, its writers waiting a bounded time).
    link->version = greeting == mvwire::kWireGreeting     ? 4
                    : greeting == mvwire::kWireGreetingV1 ? 1
                                                          : 2;
    return ERROR_SUCCESS;
}

// Sends a request and reads its answer; the answer's code, or
// ERROR_UNEXP_NET_ERR (the link is then lost for good: a failure, a frame out
// of bounds or no whole answer within the call's time-out). Call with `turn`
// held.
LONG exchangeBody(Link* link, const std::string& request, std::string* answer) {
    if (link->lost)
        return ERROR_UNEXP_NET_ERR;
    int timeout = callTimeoutMs();
    int got = mvwire::writeFrame(link->fd, request, timeout) ? 1 : 0;
    // The answers to closes sent before come first.
    for (; got == 1 && link->owed > 0; --link->owed)
        got = mvwire::readFrame(link->fd, answer, mvwire::kMaxFrame, timeout);
    if (got == 1)
        got = mvwire::readFrame(link->fd, answer, mvwire::kMaxFrame, timeout);
    if (got != 1 || answer->size() < 4) {
        lose(link);
        // The far end closed (a dropped connection): the next call may start
        // a new one at once; one that stalls or misbehaves waits a while.
        if (got == 0)
            link->lostMs = 0;
        return ERROR_UNEXP_NET_ERR;
    }
    mvwire::Reader r(*answer);
    return static_cast<LONG>(r.u32());
}

LONG exchange(Link* link, const mvwire::Writer& request, std::string* answer) {
    return exchangeBody(link, request.body(), answer);
}

// Sends the held requests of a change group as one kGroup; a failure ends the
// group (the other side rolled it back). Call with `turn` held.
LONG sendHeld(Link* link) {
    mvwire::Writer request;
    request.u8(mvwire::kGroup).u32(0).u32(static_cast<uint32_t>(link->held.size()));
    for (const std::string& h : link->held)
        request.text(h);
    link->held.clear();
    link->holding = false;
    std::string answer;
    LONG rc = exchange(link, request, &answer);
    if (rc != ERROR_SUCCESS && link->depth > 0)
        link->broken = rc;
    else if (link->depth > 0)
        link->farGroup = true;
    return rc;
}

// Before a request that needs an answer now: a group still held back is sent
// (its lock is then held on the other side until the group ends, bounded
// there).
void settle(Link* link) {
    if (link->holding)
        sendHeld(link);
}

// A write's answer while a broken group is open: the group's failure.
bool refused(Link* link, LONG* rc) {
    if (link->depth > 0 && link->broken != ERROR_SUCCESS) {
        *rc = link->broken;
        return true;
    }
    return false;
}

mvwire::Writer op(mvwire::Op which, uint32_t handle);
template <class F> LONG withAnswer(Link* link, const mvwire::Writer& request, F&& fields);

std::string pathKey(uint32_t root, std::string_view path) {
    return std::string(1, static_cast<char>('0' + root)) + ":" + mvreg::fold(path);
}

std::string parentOf(const std::string& path) {
    size_t cut = path.rfind('\\');
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

std::string leafOf(const std::string& path) {
    size_t cut = path.rfind('\\');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// What was told of a key, while it may be trusted: no structural change on
// the link since, and taken (on its arrival) a moment ago.
Known* knownOf(Link* link, uint32_t root, const std::string& path) {
    auto found = link->known.find(pathKey(root, path));
    if (found == link->known.end() || found->second.generation != link->generation ||
        nowMs() - found->second.takenMs > snapshotMs())
        return nullptr;
    return &found->second;
}

// The entry to learn into: a stale one starts afresh, stamped now.
Known& learn(Link* link, uint32_t root, const std::string& path) {
    if (link->known.size() > 100000)
        link->known.clear();
    Known* fresh = knownOf(link, root, path);
    if (fresh != nullptr)
        return *fresh;
    Known& k = link->known[pathKey(root, path)];
    k = Known();
    k.generation = link->generation;
    k.takenMs = nowMs();
    return k;
}

// Whether a key is there, as far as fresh knowledge tells: 1 yes, 0 no, -1
// not known.
int existsHere(Link* link, uint32_t root, const std::string& path) {
    if (knownOf(link, root, path) != nullptr)
        return 1;
    if (path.empty())
        return -1;
    Known* above = knownOf(link, root, parentOf(path));
    if (above != nullptr && above->hasChildren)
        return above->children.count(mvreg::fold(leafOf(path))) != 0 ? 1 : 0;
    return -1;
}

bool readSnapshot(mvwire::Reader& r, Snapshot* s) {
    uint32_t n = r.u32();
    for (uint32_t v = 0; v < n && r.ok(); ++v) {
        s->names.emplace_back(r.text(MV_REG_MAX_VALUE_NAME));
        s->types.push_back(r.u32());
        s->data.emplace_back(r.text(mvwire::kSnapshotBytes));
    }
    return r.ok();
}

bool readNames(mvwire::Reader& r, std::unordered_set<std::string>* names,
               std::vector<std::string>* ordered) {
    uint32_t n = r.u32();
    if (n > mvwire::kNamesListed)
        return r.u32(), r.text(0), false; // marks the reader bad
    for (uint32_t i = 0; i < n && r.ok(); ++i) {
        ordered->emplace_back(r.text(MV_REG_MAX_KEY_NAME));
        names->insert(mvreg::fold(ordered->back()));
    }
    return r.ok();
}

// An open's answer beyond the handle: the key's values, its subkeys' names
// and its siblings' names, learnt for later calls.
void learnExtras(Link* link, uint32_t root, const std::string& full, mvwire::Reader& r) {
    Snapshot values;
    bool hasValues = r.u8() == 1 && readSnapshot(r, &values);
    std::unordered_set<std::string> children, siblings;
    std::vector<std::string> childNames, siblingNames;
    bool hasChildren = r.u8() == 1 && readNames(r, &children, &childNames);
    bool hasSiblings = r.u8() == 1 && readNames(r, &siblings, &siblingNames);
    if (!r.ok())
        return;
    {
        Known& k = learn(link, root, full);
        if (hasValues) {
            k.hasValues = true;
            k.partial = false;
            k.asked.clear();
            k.values = std::move(values);
        }
        if (hasChildren) {
            k.hasChildren = true;
            k.children = std::move(children);
            k.childNames = std::move(childNames);
        }
    }
    if (hasSiblings && !full.empty()) {
        Known& a = learn(link, root, parentOf(full));
        a.hasChildren = true;
        a.children = std::move(siblings);
        a.childNames = std::move(siblingNames);
    }
}

// Opens the key at `full` below a root over there (version 3), learning what
// the answer tells of it and around it.
LONG openRead(Link* link, uint32_t root, const std::string& full, bool create, REGSAM access,
              uint32_t* real, DWORD* disposition) {
    mvwire::Writer request = op(mvwire::kOpenRead, root);
    request.text(full).u8(create ? 1 : 0).u32(access);
    LONG rc = withAnswer(link, request, [&](mvwire::Reader& r) {
        *real = r.u32();
        *disposition = r.u32();
        if (r.ok())
            learnExtras(link, root, full, r);
    });
    if (rc == ERROR_SUCCESS && *real <= mvwire::kRootCurrentUser) {
        lose(link);
        return ERROR_UNEXP_NET_ERR;
    }
    return rc;
}

// The root and path of a handle given out (a root: itself and "").
void pathOf(Link* link, uint32_t handle, uint32_t* root, std::string* path) {
    *root = handle;
    path->clear();
    auto found = link->refs.find(handle);
    if (handle > mvwire::kRootCurrentUser && found != link->refs.end()) {
        *root = found->second.root;
        *path = found->second.path;
    }
}

// Where a read inside a group was answered: the group's own changes, the far
// hive as it was, or the far hive with the group applied (kTryGroup).
constexpr int kFromGroup = 0;
constexpr int kFromFar = 1;
constexpr int kTried = 2;

// A group is held here whole (version 3).
bool grouping(Link* link) {
    return link->depth > 0 && link->version >= 3;
}

// Sends the held group as one frame, keys named by number (kGroupKey), with
// `read` last as a kTryGroup when given. The answer's code.
LONG sendGroup(Link* link, const Held* read, std::string* answer) {
    std::unordered_map<std::string, uint32_t> numbers;
    uint32_t next = mvwire::kGroupKeyBase;
    std::vector<std::string> requests;
    auto number = [&](uint32_t root, const std::string& path, uint8_t mode) -> uint32_t {
        if (path.empty() && mode == 0)
            return root;
        std::string key = pathKey(root, path);
        auto found = numbers.find(key);
        if (found != numbers.end() && mode == 0)
            return found->second;
        uint32_t n = next++;
        mvwire::Writer w;
        w.u8(mvwire::kGroupKey).u32(n).u32(root).text(path).u8(mode);
        requests.push_back(w.body());
        numbers[key] = n;
        return n;
    };
    // A group that only read changes nothing: its reads need no check.
    bool writes = std::any_of(link->held3.begin(), link->held3.end(), [](const Held& h) {
        return h.op != mvwire::kBegin && h.op != mvwire::kCommit && h.op != mvwire::kRollback &&
               h.op != mvwire::kCheck;
    });
    auto add = [&](const Held& h) {
        if (h.op == mvwire::kGroupKey) {
            number(h.root, h.path, 2);
            return;
        }
        if (h.op == mvwire::kCheck) {
            // A trial read's answer is checked at the commit, not here.
            if (read == nullptr && writes) {
                mvwire::Writer w;
                w.u8(mvwire::kCheck).u32(h.root).text(h.path).raw(h.fields);
                requests.push_back(w.body());
            }
            return;
        }
        uint32_t n = number(h.root, h.path, 0);
        mvwire::Writer w;
        w.u8(h.op).u32(n).raw(h.fields);
        requests.push_back(w.body());
    };
    for (size_t i = 0; i < link->held3.size(); ++i) {
        add(link->held3[i]);
        if (i == 0 && writes)
            for (const Held& c : link->checks) // the far hive as the group found it
                add(c);
    }
    if (read != nullptr)
        add(*read);
    // A group too big for one frame goes in parts, applied there only with
    // the last.
    size_t total = 0;
    for (const std::string& r : requests)
        total += r.size() + 4;
    if (total > mvwire::kMaxGroupBytes)
        return ERROR_NOT_ENOUGH_MEMORY;
    constexpr size_t kPartBytes = 8u << 20;
    size_t at = 0;
    for (;;) {
        size_t end = at, bytes = 0;
        while (end < requests.size() && end - at < mvwire::kMaxGroupRequests &&
               (end == at || bytes + requests[end].size() + 4 <= kPartBytes))
            bytes += requests[end++].size() + 4;
        bool last = end == requests.size();
        mvwire::Writer frame;
        frame.u8(read != nullptr && last ? mvwire::kTryGroup : mvwire::kGroup)
            .u32(last ? 0 : 1)
            .u32(static_cast<uint32_t>(end - at));
        for (size_t i = at; i < end; ++i)
            frame.text(requests[i]);
        if (frame.body().size() > mvwire::kMaxFrame)
            return ERROR_NOT_ENOUGH_MEMORY;
        LONG rc = exchange(link, frame, answer);
        if (last || rc != ERROR_SUCCESS)
            return rc;
        at = end;
    }
}

// Whether the held group makes a key below this one (and so this one too,
// should it be missing).
bool aboveMade(Link* link, const std::string& key) {
    for (const std::string& made : link->created)
        if (made.size() > key.size() && made.compare(0, key.size(), key) == 0 &&
            made[key.size()] == '\\')
            return true;
    return false;
}

// Whether a read of a key must see the held group's changes: a key the group
// makes (or makes below), any key once it deletes keys, a key it writes or
// makes subkeys of.
bool touched(Link* link, uint32_t root, const std::string& path, bool created) {
    if (!grouping(link))
        return false;
    if (created || link->structural || aboveMade(link, pathKey(root, path)))
        return true;
    std::string folded = mvreg::fold(path);
    for (const Held& h : link->held3) {
        if (h.root != root || h.op == mvwire::kBegin || h.op == mvwire::kCommit ||
            h.op == mvwire::kRollback)
            continue;
        if (mvreg::fold(h.path) == folded ||
            (h.op == mvwire::kGroupKey && mvreg::fold(parentOf(h.path)) == folded))
            return true;
    }
    return false;
}

// A read answered as if the held group were applied, in one transaction over
// there that is rolled back at once.
LONG tryRead(Link* link, uint32_t handle, mvwire::Op which, const std::string& fields,
             std::string* answer) {
    Held read;
    pathOf(link, handle, &read.root, &read.path);
    read.op = which;
    read.fields = fields;
    return sendGroup(link, &read, answer);
}

// A read answered to the caller inside a held group (version 4), noted to be
// tried again where the group is applied: one asked as if the group were
// applied (`tried`) at its place in the group, one that told of the far hive
// as it was (from what is known here, a listing or a plain read) before the
// group's changes. Answers that tell of the hive (a value, a name, a key
// there or not, counts) are noted; a failure of the link or of the group
// itself is not.
void noteRead(Link* link, uint32_t root, const std::string& path, mvwire::Op kind,
              const std::string& fields, LONG rc, const std::string& observed, bool tried) {
    if (!grouping(link) || link->version < 4 || (kind == mvwire::kOpen && path.empty()))
        return;
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_KEY_DELETED &&
        rc != ERROR_NO_MORE_ITEMS)
        return;
    Held h;
    h.root = root;
    h.path = path;
    h.op = mvwire::kCheck;
    mvwire::Writer w;
    w.u8(kind).text(fields).text(observed);
    h.fields = w.body();
    if (tried) {
        link->held3.push_back(std::move(h));
        return;
    }
    if (link->checked.insert(pathKey(root, path) + '\0' + h.fields).second)
        link->checks.push_back(std::move(h));
}

// The other side's handle for a key, opening the key there first when this
// session has not (a snapshot key, or one opened before the link was started
// again). A key gone meanwhile is ERROR_KEY_DELETED.
LONG realHandle(Link* link, uint32_t handle, uint32_t* out) {
    *out = handle;
    if (handle <= mvwire::kRootCurrentUser)
        return ERROR_SUCCESS;
    auto found = link->refs.find(handle);
    if (found == link->refs.end())
        return ERROR_INVALID_HANDLE;
    Ref& ref = found->second;
    if (ref.created)
        return ERROR_KEY_DELETED; // not made yet: callers ask the group
    if ((ref.real == 0 || ref.session != link->session) && link->version >= 3) {
        uint32_t real = 0;
        DWORD disposition = 0;
        LONG rc = openRead(link, ref.root, ref.path, false, ref.access, &real, &disposition);
        if (rc == ERROR_FILE_NOT_FOUND)
            return ERROR_KEY_DELETED;
        if (rc != ERROR_SUCCESS)
            return rc;
        found = link->refs.find(handle);
        found->second.real = real;
        found->second.session = link->session;
    }
    if (ref.real == 0 || ref.session != link->session) {
        mvwire::Writer request;
        request.u8(mvwire::kOpen).u32(ref.root).text(ref.path).u8(0).u32(ref.access);
        std::string answer;
        LONG rc = exchange(link, request, &answer);
        if (rc == ERROR_FILE_NOT_FOUND)
            return ERROR_KEY_DELETED;
        if (rc != ERROR_SUCCESS)
            return rc;
        mvwire::Reader r(answer);
        r.u32();
        uint32_t real = r.u32();
        r.u32();
        if (!r.ok() || real <= mvwire::kRootCurrentUser) {
            lose(link);
            return ERROR_UNEXP_NET_ERR;
        }
        ref.real = real;
        ref.session = link->session;
    }
    *out = ref.real;
    return ERROR_SUCCESS;
}

// A snapshot key's values while they may still be trusted: no write on the
// link since, and taken a moment ago.
const Snapshot* freshSnapshot(Link* link, uint32_t handle) {
    auto found = link->refs.find(handle);
    if (found == link->refs.end() || !found->second.snapshot ||
        found->second.generation != link->generation ||
        nowMs() - found->second.takenMs > snapshotMs())
        return nullptr;
    return &found->second.values;
}

// The root and path (names joined by "\\", empty ones dropped) of a key at
// `path` below `parent` (a root or a handle given out before).
void locate(Link* link, uint32_t parent, std::string_view path, uint32_t* root, std::string* full) {
    *root = parent;
    full->clear();
    if (parent > mvwire::kRootCurrentUser) {
        auto found = link->refs.find(parent);
        if (found != link->refs.end()) {
            *root = found->second.root;
            *full = found->second.path;
        }
    }
    while (!path.empty()) {
        size_t cut = path.find('\\');
        std::string_view name = path.substr(0, cut);
        if (!name.empty())
            *full += (full->empty() ? "" : "\\") + std::string(name);
        if (cut == std::string_view::npos)
            break;
        path.remove_prefix(cut + 1);
    }
}

// A new handle for the key at `path` below a root.
uint32_t newRef(Link* link, uint32_t root, std::string path, REGSAM access) {
    Ref ref;
    ref.access = access;
    ref.root = root;
    ref.path = std::move(path);
    uint32_t id = 0;
    do
        id = ++link->nextRef;
    while (id <= mvwire::kRootCurrentUser || link->refs.count(id) != 0);
    link->refs.emplace(id, std::move(ref));
    return id;
}

// A fresh listing's snapshot of the key at `path` below `root`, or nullptr.
const Batch* listedIn(Link* link, uint32_t root, const std::string& path, size_t* entry) {
    size_t cut = path.rfind('\\');
    std::string above = mvreg::fold(cut == std::string::npos ? "" : path.substr(0, cut));
    std::string name = mvreg::fold(cut == std::string::npos ? path : path.substr(cut + 1));
    int64_t now = nowMs();
    for (const Batch& b : link->batches) {
        if (b.values || b.generation != link->generation || now - b.takenMs > snapshotMs())
            continue;
        auto found = b.byName.find(name);
        if (found == b.byName.end())
            continue;
        uint32_t listedRoot = 0;
        std::string listedPath;
        locate(link, b.handle, "", &listedRoot, &listedPath);
        if (listedRoot == root && mvreg::fold(listedPath) == above) {
            *entry = found->second;
            return &b;
        }
    }
    return nullptr;
}

// Starts a lost link again, at most once in kReviveMs: its keys open again on
// the new session as they are next used; a change group open at the loss
// stays failed until it ends.
LONG revive(Link* link) {
    if (!link->lost && link->fd >= 0) {
        // Between calls the other side says nothing: anything readable now
        // is its end (ssh gone with a dropped connection), found without
        // failing a call, so a new session is started at once.
        // Answers to closes that came meanwhile are taken first.
        pollfd p{link->fd, POLLIN, 0};
        while (link->owed > 0 && poll(&p, 1, 0) > 0) {
            std::string skip;
            int got = mvwire::readFrame(link->fd, &skip, mvwire::kMaxFrame, callTimeoutMs());
            if (got != 1) {
                lose(link);
                if (got != 0)
                    return ERROR_UNEXP_NET_ERR;
                link->lostMs = 0;
                break;
            }
            --link->owed;
        }
        if (!link->lost && link->owed > 0)
            return ERROR_SUCCESS;
        if (!link->lost && poll(&p, 1, 0) == 0)
            return ERROR_SUCCESS;
        // Bytes where none are due: a far end speaking out of turn, whose
        // answers can no longer be matched to requests.
        char c = 0;
        bool spoke = !link->lost && recv(link->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
        lose(link);
        if (spoke)
            return ERROR_UNEXP_NET_ERR;
        link->lostMs = 0;
    }
    if (!link->lost)
        return ERROR_SUCCESS;
    if (nowMs() - link->lostMs < kReviveMs)
        return ERROR_UNEXP_NET_ERR;
    endChild(link);
    if (start(link, link->host) != ERROR_SUCCESS) {
        lose(link);
        return ERROR_UNEXP_NET_ERR;
    }
    link->lost = false;
    ++link->session;
    ++link->generation;
    link->batches.clear();
    return ERROR_SUCCESS;
}

// Takes the link's turn and starts it again when it was lost.
// A change group that was open over there and is gone (rolled back there,
// or lost with the link) fails every call but its end at once.
class Turn {
  public:
    explicit Turn(Link* link, bool groupEnd = false) : hold_(link->turn), rc_(revive(link)) {
        if (rc_ == ERROR_SUCCESS && !groupEnd && link->depth > 0 && link->broken != ERROR_SUCCESS)
            rc_ = link->broken;
    }
    LONG failed() const { return rc_; }

  private:
    std::lock_guard<std::mutex> hold_;
    LONG rc_;
};

// Runs a request on one key whose answer carries nothing but its code; the
// request is built for the other side's handle.
template <class Build> LONG simpleOn(Link* link, uint32_t handle, bool writes, Build&& build) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    settle(link);
    LONG rc = ERROR_SUCCESS;
    if (writes && refused(link, &rc))
        return rc;
    if (writes)
        ++link->generation;
    uint32_t real = 0;
    rc = realHandle(link, handle, &real);
    if (rc != ERROR_SUCCESS)
        return rc;
    std::string answer;
    return exchange(link, build(real), &answer);
}

// A request with its answer's fields read by `fields` on success; a
// malformed answer loses the link.
template <class F> LONG withAnswer(Link* link, const mvwire::Writer& request, F&& fields) {
    std::string answer;
    LONG rc = exchange(link, request, &answer);
    if (rc != ERROR_SUCCESS)
        return rc;
    mvwire::Reader r(answer);
    r.u32();
    fields(r);
    if (!r.ok()) {
        lose(link);
        return ERROR_UNEXP_NET_ERR;
    }
    return ERROR_SUCCESS;
}

mvwire::Writer op(mvwire::Op which, uint32_t handle) {
    mvwire::Writer w;
    w.u8(which).u32(handle);
    return w;
}

// The cached batch holding entry `index` of a key, fetched when needed.
LONG batchFor(Link* link, uint32_t handle, DWORD index, bool values, const Batch** out) {
    if (index != 0) {
        for (const Batch& b : link->batches)
            if (b.handle == handle && b.values == values && b.generation == link->generation &&
                index >= b.first && index - b.first < b.names.size()) {
                *out = &b;
                return ERROR_SUCCESS;
            }
    }
    // A far end offering entries without end is cut off: a key's listing
    // reaches kMaxEnumIndex entries at most, and lasts at most ten calls'
    // time-outs from its first entry.
    int64_t now = nowMs();
    if (index == 0)
        link->listings[handle] = now;
    auto started = link->listings.find(handle);
    if (index >= mvwire::kMaxEnumIndex ||
        (started != link->listings.end() &&
         now - started->second > 10 * static_cast<int64_t>(callTimeoutMs()))) {
        lose(link);
        return ERROR_UNEXP_NET_ERR;
    }
    Batch b;
    b.handle = handle;
    b.first = index;
    b.generation = link->generation;
    b.values = values;
    uint32_t real = 0;
    LONG rc = realHandle(link, handle, &real);
    if (rc != ERROR_SUCCESS)
        return rc;
    // Version 2: subkeys come with their values, so a listing opening and
    // reading each one costs no further requests. Version 3 sends names
    // alone; their values come when a listed key is read (fillFromListing).
    bool snapshots = !values && link->version == 2;
    mvwire::Writer request =
        op(values ? mvwire::kEnumValues
                  : (snapshots ? mvwire::kEnumKeysWithValues : mvwire::kEnumKeys),
           real);
    request.u32(index);
    rc = withAnswer(link, request, [&](mvwire::Reader& r) {
        uint32_t count = r.u32();
        if (count > mvwire::kBatchEntries)
            return r.text(0), void(); // marks the answer bad
        for (uint32_t i = 0; i < count && r.ok(); ++i) {
            b.names.emplace_back(r.text(mvwire::kMaxFrame));
            if (values) {
                b.types.push_back(r.u32());
                b.data.emplace_back(r.text(mvwire::kMaxFrame));
            }
            if (snapshots && r.u8() == 1) {
                Snapshot s;
                uint32_t n = r.u32();
                for (uint32_t v = 0; v < n && r.ok(); ++v) {
                    s.names.emplace_back(r.text(MV_REG_MAX_VALUE_NAME));
                    s.types.push_back(r.u32());
                    s.data.emplace_back(r.text(mvwire::kSnapshotBytes));
                }
                b.byName.emplace(mvreg::fold(b.names.back()), b.snapshots.size());
                b.snapshots.push_back(std::move(s));
            }
        }
    });
    if (rc != ERROR_SUCCESS)
        return rc;
    if (b.names.empty()) { // a success carries at least the entry asked for
        lose(link);
        return ERROR_UNEXP_NET_ERR;
    }
    b.takenMs = nowMs(); // on arrival: a slow transfer does not age it
    if (!values)
        for (size_t i = 0; i < b.names.size(); ++i)
            b.places.emplace(mvreg::fold(b.names[i]), i);
    // One batch per key and kind is kept.
    for (auto it = link->batches.begin(); it != link->batches.end();)
        it = it->handle == handle && it->values == values ? link->batches.erase(it) : it + 1;
    link->batches.push_back(std::move(b));
    *out = &link->batches.back();
    return ERROR_SUCCESS;
}

// A key that a listing of its parent names (version 3): its batch's subkeys
// from its place on are fetched with their values, one request for the many
// keys a listing goes on to read. False when no listing names it.
bool fillFromListing(Link* link, uint32_t root, const std::string& path,
                     std::string_view valueName = {}, bool all = false) {
    if (link->version < 3 || path.empty())
        return false;
    std::string asked = mvreg::fold(valueName);
    if (!valueName.empty() && link->wanted.size() < mvwire::kMaxAsked &&
        std::find(link->wanted.begin(), link->wanted.end(), asked) == link->wanted.end())
        link->wanted.push_back(asked);
    std::string above = mvreg::fold(parentOf(path));
    std::string leaf = mvreg::fold(leafOf(path));
    uint32_t handle = 0;
    DWORD index = 0;
    bool found = false;
    for (const Batch& b : link->batches) {
        if (b.values || b.generation != link->generation)
            continue;
        auto place = b.places.find(leaf);
        if (place == b.places.end())
            continue;
        uint32_t listedRoot = 0;
        std::string listedPath;
        pathOf(link, b.handle, &listedRoot, &listedPath);
        if (listedRoot == root && mvreg::fold(listedPath) == above) {
            handle = b.handle;
            index = b.first + static_cast<DWORD>(place->second);
            found = true;
            break;
        }
    }
    uint32_t real = 0;
    if (!found || realHandle(link, handle, &real) != ERROR_SUCCESS)
        return false;
    std::string prefix = parentOf(path);
    std::vector<std::pair<std::string, Snapshot>> got;
    // Every value when the reader walks them (a save), else those asked.
    mvwire::Writer request =
        op(all ? mvwire::kEnumKeysWithValues : mvwire::kEnumKeysWithSome, real);
    request.u32(index);
    if (!all) {
        request.u32(static_cast<uint32_t>(link->wanted.size()));
        for (const std::string& name : link->wanted)
            request.text(name);
    }
    LONG rc = withAnswer(link, request, [&](mvwire::Reader& r) {
        uint32_t count = r.u32();
        if (count > mvwire::kBatchEntries)
            return r.text(0), void();
        for (uint32_t i = 0; i < count && r.ok(); ++i) {
            std::string name(r.text(MV_REG_MAX_KEY_NAME));
            Snapshot s;
            if (r.u8() == 1 && readSnapshot(r, &s))
                got.emplace_back(std::move(name), std::move(s));
        }
    });
    if (rc != ERROR_SUCCESS)
        return false;
    for (auto& [name, values] : got) {
        Known& k = learn(link, root, prefix.empty() ? name : prefix + "\\" + name);
        if (k.hasValues && !k.partial && !all)
            continue; // all of them known already
        k.hasValues = true;
        k.partial = !all;
        k.asked.clear();
        if (!all)
            k.asked.insert(link->wanted.begin(), link->wanted.end());
        k.values = std::move(values);
    }
    return true;
}

} // namespace

bool validHostName(std::string_view name) {
    if (name.empty() || name.size() > 253 || name.front() == '-')
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

LONG connect(std::string_view machine, Link** out) {
    *out = nullptr;
    if (!validHostName(machine))
        return ERROR_BAD_NETPATH;
    std::string folded = mvreg::fold(machine);
    std::lock_guard<std::mutex> hold(linksLock);
    auto found = links.find(folded);
    if (found != links.end()) {
        // A lost link is started again at once when asked for anew.
        std::lock_guard<std::mutex> turn(found->second->turn);
        found->second->lostMs = 0;
        if (revive(found->second) != ERROR_SUCCESS)
            return ERROR_BAD_NETPATH;
        ++found->second->users;
        *out = found->second;
        return ERROR_SUCCESS;
    }
    Link* link = new Link;
    link->machine = folded;
    link->host = std::string(machine);
    LONG rc = start(link, machine);
    if (rc != ERROR_SUCCESS) {
        delete link;
        return rc;
    }
    link->users = 1;
    links[folded] = link;
    *out = link;
    return ERROR_SUCCESS;
}

void retain(Link* link) {
    std::lock_guard<std::mutex> hold(linksLock);
    ++link->users;
}

void release(Link* link) {
    {
        std::lock_guard<std::mutex> hold(linksLock);
        if (--link->users > 0)
            return;
        auto found = links.find(link->machine);
        if (found != links.end() && found->second == link)
            links.erase(found);
    }
    endChild(link);
    delete link;
}

namespace {
// Opens a key (version 3) without a request where what is known answers: a
// key the held group makes, one a fresh answer or listing named. Otherwise
// one request opens it by its whole path and brings its values and the names
// around it. Inside a group a key to be made is only looked for (outside any
// transaction over there) and, when missing, made by the group itself, which
// fails should the key appear meanwhile.
LONG openKnown(Link* link, uint32_t parent, std::string_view path, bool create, REGSAM access,
               uint32_t* handle, DWORD* disposition) {
    uint32_t root = 0;
    std::string full;
    locate(link, parent, path, &root, &full);
    const bool group = grouping(link);
    std::string key = pathKey(root, full);
    auto lazy = [&](bool made) {
        *handle = newRef(link, root, full, access);
        link->refs[*handle].created = group && (made || link->created.count(key) != 0);
        *disposition = made ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        return ERROR_SUCCESS;
    };
    auto makeInGroup = [&] {
        Held h;
        h.root = root;
        h.path = full;
        h.op = mvwire::kGroupKey;
        link->held3.push_back(std::move(h));
        link->created.insert(key);
        return lazy(true);
    };
    if (group && !full.empty()) {
        // Made by the group, or on the way to a key it makes: there, inside it.
        if (link->created.count(key) != 0 || aboveMade(link, key))
            return lazy(false);
        for (const std::string& made : link->created)
            if (key.size() > made.size() && key.compare(0, made.size(), made) == 0 &&
                key[made.size()] == '\\')
                return create ? makeInGroup() : ERROR_FILE_NOT_FOUND;
    }
    // Whether the key is there, told of the far hive as it was: checked
    // where the group is applied.
    auto found = [&](LONG rc) {
        noteRead(link, root, full, mvwire::kOpen, "", rc, mvwire::observedPresence(rc), false);
        return rc;
    };
    int here = full.empty() ? -1 : existsHere(link, root, full);
    if (here < 0 && fillFromListing(link, root, full))
        here = existsHere(link, root, full);
    if (here == 1 && !(group && link->structural))
        return found(ERROR_SUCCESS), lazy(false);
    if (here == 0 && !create && !(group && link->structural))
        return found(ERROR_FILE_NOT_FOUND);
    if (here == 0 && group)
        return found(ERROR_FILE_NOT_FOUND), makeInGroup();
    uint32_t real = 0;
    DWORD made = 0;
    LONG rc = openRead(link, root, full, create && !group, access, &real, &made);
    if (rc == ERROR_FILE_NOT_FOUND && create && group)
        return found(ERROR_FILE_NOT_FOUND), makeInGroup();
    if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND)
        found(rc);
    if (rc != ERROR_SUCCESS)
        return rc;
    if (made == REG_CREATED_NEW_KEY) {
        link->batches.clear();
        // Where the new key falls among its siblings is the far hive's
        // business: the parent's names are asked afresh when next needed.
        if (Known* above = knownOf(link, root, parentOf(full)); above && above->hasChildren) {
            above->hasChildren = false;
            above->children.clear();
            above->childNames.clear();
        }
    }
    *handle = newRef(link, root, std::move(full), access);
    link->refs[*handle].real = real;
    link->refs[*handle].session = link->session;
    *disposition = made;
    return ERROR_SUCCESS;
}
} // namespace

LONG open(Link* link, uint32_t parent, std::string_view path, bool create, REGSAM access,
          uint32_t* handle, DWORD* disposition) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    if (link->version >= 3)
        return openKnown(link, parent, path, create, access, handle, disposition);
    LONG rc = ERROR_SUCCESS;
    if (create || link->holding) {
        // A key made inside a group needs the group on the other side, and
        // one looked for is looked for there: the far hive's writers wait
        // from the group's first read to its end (bounded there).
        settle(link);
        if (refused(link, &rc))
            return rc;
    }
    if (create)
        ++link->generation;
    uint32_t root = 0;
    std::string full;
    locate(link, parent, path, &root, &full);
    // A subkey a fresh listing holds whole opens here, from its snapshot.
    size_t entry = 0;
    if (!create && !full.empty())
        if (const Batch* b = listedIn(link, root, full, &entry)) {
            Snapshot values = b->snapshots[entry];
            uint64_t generation = b->generation;
            int64_t takenMs = b->takenMs;
            *handle = newRef(link, root, full, access);
            Ref& ref = link->refs[*handle];
            ref.snapshot = true;
            ref.generation = generation;
            ref.takenMs = takenMs;
            ref.values = std::move(values);
            *disposition = REG_OPENED_EXISTING_KEY;
            return ERROR_SUCCESS;
        }
    // Below a key not open on this session (a snapshot key, or one from
    // before the link started again) a key opens by its path, as that key
    // itself would.
    auto above = link->refs.find(parent);
    bool byPath = !create && above != link->refs.end() &&
                  (above->second.real == 0 || above->second.session != link->session);
    uint32_t real = root;
    if (!byPath) {
        rc = realHandle(link, parent, &real);
        if (rc != ERROR_SUCCESS)
            return rc;
    }
    mvwire::Writer request = op(mvwire::kOpen, real);
    request.text(byPath ? std::string_view(full) : path).u8(create ? 1 : 0).u32(access);
    uint32_t opened = 0;
    rc = withAnswer(link, request, [&](mvwire::Reader& r) {
        opened = r.u32();
        *disposition = r.u32();
    });
    if (rc != ERROR_SUCCESS)
        return rc;
    *handle = newRef(link, root, std::move(full), access);
    link->refs[*handle].real = opened;
    link->refs[*handle].session = link->session;
    return ERROR_SUCCESS;
}

LONG close(Link* link, uint32_t handle) {
    // No new session for a close: the key is gone here whatever happens.
    std::lock_guard<std::mutex> hold(link->turn);
    for (auto it = link->batches.begin(); it != link->batches.end();)
        it = it->handle == handle ? link->batches.erase(it) : it + 1;
    link->listings.erase(handle);
    auto found = link->refs.find(handle);
    if (found == link->refs.end())
        return ERROR_INVALID_HANDLE;
    uint32_t real = found->second.session == link->session ? found->second.real : 0;
    link->refs.erase(found);
    if (real == 0 || link->lost)
        return ERROR_SUCCESS;
    mvwire::Writer request = op(mvwire::kClose, real);
    if (link->holding) { // the group's writes may still name the key
        link->held.push_back(request.body());
        return ERROR_SUCCESS;
    }
    // Not waited for: its answer is read before the next one.
    if (!mvwire::writeFrame(link->fd, request.body(), callTimeoutMs())) {
        lose(link);
        return ERROR_SUCCESS;
    }
    if (++link->owed >= 256) {
        std::string answer;
        for (; link->owed > 0; --link->owed)
            if (mvwire::readFrame(link->fd, &answer, mvwire::kMaxFrame, callTimeoutMs()) != 1) {
                lose(link);
                break;
            }
    }
    return ERROR_SUCCESS;
}

namespace {
bool fromSnapshot(const Snapshot& s, std::string_view name, DWORD* type, std::string* data) {
    std::string folded = mvreg::fold(name);
    for (size_t i = 0; i < s.names.size(); ++i)
        if (mvreg::fold(s.names[i]) == folded) {
            *type = s.types[i];
            *data = s.data[i];
            return true;
        }
    return false;
}

// A value (version 3): the held group's own write of it, else what is known
// of the key, else the values of a listing's keys or of the key fetched, else
// the value asked for alone.
LONG queryKnown(Link* link, uint32_t handle, std::string_view name, DWORD* type, std::string* data,
                int* source) {
    uint32_t root = 0;
    std::string path;
    pathOf(link, handle, &root, &path);
    auto ref = link->refs.find(handle);
    bool created = ref != link->refs.end() && ref->second.created;
    if (grouping(link)) {
        std::string folded = mvreg::fold(name);
        std::string at = mvreg::fold(path);
        for (auto h = link->held3.rbegin(); h != link->held3.rend(); ++h) {
            if ((h->op != mvwire::kSet && h->op != mvwire::kDeleteValue) || h->root != root ||
                mvreg::fold(h->path) != at)
                continue;
            mvwire::Reader r(h->fields);
            if (mvreg::fold(r.text(MV_REG_MAX_VALUE_NAME)) != folded)
                continue;
            *source = kFromGroup;
            if (h->op == mvwire::kDeleteValue)
                return ERROR_FILE_NOT_FOUND;
            *type = r.u32();
            *data = r.text(mvwire::kMaxData);
            return ERROR_SUCCESS;
        }
        bool above = aboveMade(link, pathKey(root, path));
        if (created && !link->structural && !above)
            return *source = kFromGroup, ERROR_FILE_NOT_FOUND;
        if (created || link->structural || above) {
            *source = kTried;
            mvwire::Writer fields;
            fields.text(name);
            std::string answer;
            LONG rc = tryRead(link, handle, mvwire::kQuery, fields.body(), &answer);
            if (rc != ERROR_SUCCESS)
                return rc;
            mvwire::Reader r(answer);
            r.u32();
            *type = r.u32();
            *data = r.text(mvwire::kMaxData);
            if (!r.ok()) {
                lose(link);
                return ERROR_UNEXP_NET_ERR;
            }
            return ERROR_SUCCESS;
        }
    }
    for (int round = 0; round < 3; ++round) {
        if (Known* k = knownOf(link, root, path);
            k != nullptr && k->hasValues && (!k->partial || k->asked.count(mvreg::fold(name))))
            return fromSnapshot(k->values, name, type, data) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        bool open = handle <= mvwire::kRootCurrentUser ||
                    (ref != link->refs.end() && ref->second.real != 0 &&
                     ref->second.session == link->session);
        if (round == 0 && !open && fillFromListing(link, root, path, name))
            continue;
        if (round == 1 && !open) {
            uint32_t real = 0;
            LONG rc = realHandle(link, handle, &real);
            if (rc != ERROR_SUCCESS)
                return rc;
            ref = link->refs.find(handle);
            continue;
        }
        if (round >= 1)
            break;
    }
    uint32_t real = 0;
    LONG rc = realHandle(link, handle, &real);
    if (rc != ERROR_SUCCESS)
        return rc;
    mvwire::Writer request = op(mvwire::kQuery, real);
    request.text(name);
    return withAnswer(link, request, [&](mvwire::Reader& r) {
        *type = r.u32();
        *data = r.text(mvwire::kMaxData);
    });
}
} // namespace

LONG query(Link* link, uint32_t handle, std::string_view name, DWORD* type, std::string* data) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    if (link->version >= 3) {
        int source = kFromFar;
        LONG rc = queryKnown(link, handle, name, type, data, &source);
        if (source != kFromGroup && grouping(link)) {
            uint32_t root = 0;
            std::string path;
            pathOf(link, handle, &root, &path);
            noteRead(link, root, path, mvwire::kQuery, mvwire::Writer().text(name).body(), rc,
                     mvwire::observedValue(rc, "", *type, *data, false), source == kTried);
        }
        return rc;
    }
    settle(link);
    if (const Snapshot* s = freshSnapshot(link, handle)) {
        std::string folded = mvreg::fold(name);
        for (size_t i = 0; i < s->names.size(); ++i)
            if (mvreg::fold(s->names[i]) == folded) {
                *type = s->types[i];
                *data = s->data[i];
                return ERROR_SUCCESS;
            }
        return ERROR_FILE_NOT_FOUND;
    }
    uint32_t real = 0;
    LONG rc = realHandle(link, handle, &real);
    if (rc != ERROR_SUCCESS)
        return rc;
    mvwire::Writer request = op(mvwire::kQuery, real);
    request.text(name);
    return withAnswer(link, request, [&](mvwire::Reader& r) {
        *type = r.u32();
        *data = r.text(mvwire::kMaxData);
    });
}

namespace {
// What is known of a key after a value write through this link: the value
// changed there too; cached enumerations of values go.
void wrote(Link* link, const Held& h) {
    for (auto it = link->batches.begin(); it != link->batches.end();)
        it = it->values ? link->batches.erase(it) : it + 1;
    Known* k = knownOf(link, h.root, h.path);
    if (k == nullptr || !k->hasValues)
        return;
    mvwire::Reader r(h.fields);
    std::string name(r.text(MV_REG_MAX_VALUE_NAME));
    std::string folded = mvreg::fold(name);
    if (k->partial)
        k->asked.insert(folded); // known now, there or not
    Snapshot& s = k->values;
    size_t i = 0;
    while (i < s.names.size() && mvreg::fold(s.names[i]) != folded)
        ++i;
    if (h.op == mvwire::kDeleteValue) {
        if (i < s.names.size()) {
            s.names.erase(s.names.begin() + static_cast<long>(i));
            s.types.erase(s.types.begin() + static_cast<long>(i));
            s.data.erase(s.data.begin() + static_cast<long>(i));
        }
        return;
    }
    DWORD type = r.u32();
    std::string data(r.text(mvwire::kMaxData));
    if (i == s.names.size()) {
        s.names.push_back(name);
        s.types.push_back(type);
        s.data.push_back(std::move(data));
    } else {
        s.types[i] = type;
        s.data[i] = std::move(data);
    }
}

// A value write: held back with its group while the group travels whole.
LONG valueWrite(Link* link, uint32_t handle, const std::function<void(mvwire::Writer&)>& fields,
                mvwire::Op which) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    LONG rc = ERROR_SUCCESS;
    if (link->version >= 3) {
        mvwire::Writer w;
        fields(w);
        Held h;
        pathOf(link, handle, &h.root, &h.path);
        h.op = which;
        h.fields = w.body();
        if (grouping(link)) { // travels with the group
            link->held3.push_back(std::move(h));
            return ERROR_SUCCESS;
        }
        // A key not open over there is written by its path in one request.
        auto ref = link->refs.find(handle);
        bool open = handle <= mvwire::kRootCurrentUser ||
                    (ref != link->refs.end() && ref->second.real != 0 &&
                     ref->second.session == link->session);
        std::string answer;
        if (open) {
            mvwire::Writer request =
                op(which, handle <= mvwire::kRootCurrentUser ? handle : ref->second.real);
            request.raw(h.fields);
            rc = exchange(link, request, &answer);
        } else {
            link->held3.push_back(h); // a group of one: the key named by path
            rc = sendGroup(link, nullptr, &answer);
            link->held3.clear();
        }
        if (rc == ERROR_SUCCESS)
            wrote(link, h);
        return rc;
    }
    if (refused(link, &rc))
        return rc;
    ++link->generation;
    uint32_t real = 0;
    rc = realHandle(link, handle, &real);
    if (rc != ERROR_SUCCESS)
        return rc;
    mvwire::Writer request = op(which, real);
    fields(request);
    if (link->holding) {
        link->held.push_back(request.body());
        return ERROR_SUCCESS;
    }
    std::string answer;
    return exchange(link, request, &answer);
}
} // namespace

LONG set(Link* link, uint32_t handle, std::string_view name, DWORD type, std::string_view data) {
    if (data.size() > mvwire::kMaxData)
        return ERROR_INVALID_PARAMETER;
    return valueWrite(
        link, handle, [&](mvwire::Writer& w) { w.text(name).u32(type).text(data); }, mvwire::kSet);
}

LONG deleteValue(Link* link, uint32_t handle, std::string_view name) {
    return valueWrite(
        link, handle, [&](mvwire::Writer& w) { w.text(name); }, mvwire::kDeleteValue);
}

LONG deleteKey(Link* link, uint32_t handle, std::string_view path, bool tree) {
    {
        Turn turn(link);
        if (turn.failed() != ERROR_SUCCESS)
            return turn.failed();
        if (grouping(link)) {
            // Travels with the group; a key missing by then is no failure.
            Held h;
            pathOf(link, handle, &h.root, &h.path);
            h.op = tree ? mvwire::kDeleteTree : mvwire::kDeleteKey;
            mvwire::Writer w;
            w.text(path);
            h.fields = w.body();
            link->held3.push_back(std::move(h));
            link->structural = true;
            return ERROR_SUCCESS;
        }
        if (link->version >= 3)
            link->known.clear();
    }
    return simpleOn(link, handle, true, [&](uint32_t real) {
        mvwire::Writer request = op(tree ? mvwire::kDeleteTree : mvwire::kDeleteKey, real);
        request.text(path);
        return request;
    });
}

namespace {
// A read inside a held group of a key whose answer the group changes: asked
// as if the group were applied (kTryGroup); false when not so.
bool groupRead(Link* link, uint32_t handle, mvwire::Op which, const std::string& fields, LONG* rc,
               std::string* answer) {
    if (!grouping(link))
        return false;
    uint32_t root = 0;
    std::string path;
    pathOf(link, handle, &root, &path);
    auto ref = link->refs.find(handle);
    if (!touched(link, root, path, ref != link->refs.end() && ref->second.created))
        return false;
    *rc = tryRead(link, handle, which, fields, answer);
    return true;
}

// The first entry of an enumeration's answer (at the index asked).
template <class F> LONG firstEntry(Link* link, const std::string& answer, F&& fields) {
    mvwire::Reader r(answer);
    r.u32();
    if (r.u32() == 0)
        return lose(link), ERROR_UNEXP_NET_ERR;
    fields(r);
    if (!r.ok())
        return lose(link), ERROR_UNEXP_NET_ERR;
    return ERROR_SUCCESS;
}
} // namespace

namespace {
// A read inside a group noted for its check, on the handle's key.
void noteOn(Link* link, uint32_t handle, mvwire::Op kind, const std::string& fields, LONG rc,
            const std::string& observed, bool tried) {
    if (!grouping(link))
        return;
    uint32_t root = 0;
    std::string path;
    pathOf(link, handle, &root, &path);
    noteRead(link, root, path, kind, fields, rc, observed, tried);
}

LONG enumKeyHeld(Link* link, uint32_t handle, DWORD index, std::string* name, bool* asked);
LONG enumValueHeld(Link* link, uint32_t handle, DWORD index, std::string* name, DWORD* type,
                   std::string* data, bool* asked);
} // namespace

LONG enumKey(Link* link, uint32_t handle, DWORD index, std::string* name) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    bool asked = false;
    LONG rc = enumKeyHeld(link, handle, index, name, &asked);
    noteOn(link, handle, mvwire::kEnumKeys, mvwire::Writer().u32(index).body(), rc,
           mvwire::observedName(rc, *name), asked);
    return rc;
}

LONG enumValue(Link* link, uint32_t handle, DWORD index, std::string* name, DWORD* type,
               std::string* data) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    bool asked = false;
    LONG rc = enumValueHeld(link, handle, index, name, type, data, &asked);
    noteOn(link, handle, mvwire::kEnumValues, mvwire::Writer().u32(index).body(), rc,
           mvwire::observedValue(rc, *name, *type, *data, true), asked);
    return rc;
}

namespace {
// An enumeration's entry with the link's turn held; `asked` tells whether it
// was asked as if the held group were applied.
LONG enumKeyHeld(Link* link, uint32_t handle, DWORD index, std::string* name, bool* asked) {
    settle(link);
    LONG tried = ERROR_SUCCESS;
    std::string answer;
    mvwire::Writer at;
    at.u32(index);
    if ((*asked = groupRead(link, handle, mvwire::kEnumKeys, at.body(), &tried, &answer)))
        return tried != ERROR_SUCCESS ? tried : firstEntry(link, answer, [&](mvwire::Reader& r) {
            *name = r.text(MV_REG_MAX_KEY_NAME);
        });
    if (link->version >= 3) {
        // The names an open brought; a key not open there yet is opened,
        // which brings them when they are few.
        uint32_t root = 0;
        std::string path;
        pathOf(link, handle, &root, &path);
        auto ref = link->refs.find(handle);
        bool open = handle <= mvwire::kRootCurrentUser ||
                    (ref != link->refs.end() && ref->second.real != 0 &&
                     ref->second.session == link->session);
        for (int round = 0; round < 2; ++round) {
            if (Known* k = knownOf(link, root, path); k != nullptr && k->hasChildren) {
                if (index >= k->childNames.size())
                    return ERROR_NO_MORE_ITEMS;
                *name = k->childNames[index];
                return ERROR_SUCCESS;
            }
            if (open || round > 0)
                break;
            uint32_t real = 0;
            LONG rc = realHandle(link, handle, &real);
            if (rc != ERROR_SUCCESS)
                return rc;
        }
    }
    const Batch* b = nullptr;
    LONG rc = batchFor(link, handle, index, false, &b);
    if (rc == ERROR_SUCCESS)
        *name = b->names[index - b->first];
    return rc;
}

LONG enumValueHeld(Link* link, uint32_t handle, DWORD index, std::string* name, DWORD* type,
                   std::string* data, bool* asked) {
    settle(link);
    LONG tried = ERROR_SUCCESS;
    std::string answer;
    mvwire::Writer at;
    at.u32(index);
    if ((*asked = groupRead(link, handle, mvwire::kEnumValues, at.body(), &tried, &answer)))
        return tried != ERROR_SUCCESS ? tried : firstEntry(link, answer, [&](mvwire::Reader& r) {
            *name = r.text(MV_REG_MAX_VALUE_NAME);
            *type = r.u32();
            *data = r.text(mvwire::kMaxData);
        });
    const Snapshot* s = freshSnapshot(link, handle);
    if (link->version >= 3) {
        // What is known whole; else the listing's keys' values, or the key
        // opened there (which brings them), in one request.
        uint32_t root = 0;
        std::string path;
        pathOf(link, handle, &root, &path);
        auto whole = [&]() -> const Snapshot* {
            Known* k = knownOf(link, root, path);
            return k != nullptr && k->hasValues && !k->partial ? &k->values : nullptr;
        };
        s = whole();
        auto ref = link->refs.find(handle);
        bool open = handle <= mvwire::kRootCurrentUser ||
                    (ref != link->refs.end() && ref->second.real != 0 &&
                     ref->second.session == link->session);
        if (s == nullptr && !open && fillFromListing(link, root, path, {}, true))
            s = whole();
        if (s == nullptr && !open) {
            uint32_t real = 0;
            LONG rc = realHandle(link, handle, &real);
            if (rc != ERROR_SUCCESS)
                return rc;
            s = whole();
        }
    }
    if (s != nullptr) {
        if (index >= s->names.size())
            return ERROR_NO_MORE_ITEMS;
        *name = s->names[index];
        *type = s->types[index];
        *data = s->data[index];
        return ERROR_SUCCESS;
    }
    const Batch* b = nullptr;
    LONG rc = batchFor(link, handle, index, true, &b);
    if (rc == ERROR_SUCCESS) {
        *name = b->names[index - b->first];
        *type = b->types[index - b->first];
        *data = b->data[index - b->first];
    }
    return rc;
}

// A request on one key with its answer's fields, for the other side's handle,
// with the link's turn held; `asked` tells whether it was asked as if the
// held group were applied.
template <class F>
LONG askOnHeld(Link* link, uint32_t handle, mvwire::Op which, F&& fields, bool* asked) {
    settle(link);
    LONG tried = ERROR_SUCCESS;
    std::string answer;
    if ((*asked = groupRead(link, handle, which, "", &tried, &answer))) {
        if (tried != ERROR_SUCCESS)
            return tried;
        mvwire::Reader r(answer);
        r.u32();
        fields(r);
        if (!r.ok())
            return lose(link), ERROR_UNEXP_NET_ERR;
        return ERROR_SUCCESS;
    }
    uint32_t real = 0;
    LONG rc = realHandle(link, handle, &real);
    if (rc != ERROR_SUCCESS)
        return rc;
    return withAnswer(link, op(which, real), fields);
}

LONG infoHeld(Link* link, uint32_t handle, DWORD counts[5], bool* asked) {
    {
        uint32_t root = 0;
        std::string path;
        pathOf(link, handle, &root, &path);
        auto ref = link->refs.find(handle);
        Known* k = link->version >= 3 ? knownOf(link, root, path) : nullptr;
        if (k != nullptr && k->hasValues && !k->partial && k->hasChildren &&
            !touched(link, root, path, ref != link->refs.end() && ref->second.created)) {
            // Names are kept folded: lengths are what counts here.
            DWORD c[5] = {static_cast<DWORD>(k->children.size()), 0,
                          static_cast<DWORD>(k->values.names.size()), 0, 0};
            for (const std::string& n : k->childNames)
                c[1] = std::max(c[1], static_cast<DWORD>(n.size()));
            for (size_t i = 0; i < k->values.names.size(); ++i) {
                c[3] = std::max(c[3], static_cast<DWORD>(k->values.names[i].size()));
                c[4] = std::max(c[4], static_cast<DWORD>(k->values.data[i].size()));
            }
            std::copy(c, c + 5, counts);
            return ERROR_SUCCESS;
        }
    }
    return askOnHeld(
        link, handle, mvwire::kInfo,
        [&](mvwire::Reader& r) {
            for (int i = 0; i < 5; ++i)
                counts[i] = r.u32();
        },
        asked);
}
} // namespace

LONG info(Link* link, uint32_t handle, DWORD counts[5]) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    bool asked = false;
    LONG rc = infoHeld(link, handle, counts, &asked);
    noteOn(link, handle, mvwire::kInfo, "", rc, mvwire::observedCounts(rc, counts[0], counts[2]),
           asked);
    return rc;
}

LONG keyName(Link* link, uint32_t handle, std::string* name) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    bool asked = false;
    return askOnHeld(
        link, handle, mvwire::kKeyName,
        [&](mvwire::Reader& r) { *name = r.text(MV_REG_MAX_KEY_NAME); }, &asked);
}

namespace {
// The end of a group held here: what it made is no longer "made by the
// group" (reopened by path when next used), and what was known goes.
void endGroup(Link* link) {
    link->held3.clear();
    link->checks.clear();
    link->checked.clear();
    link->created.clear();
    link->structural = false;
    link->known.clear();
    link->batches.clear();
    ++link->generation;
    for (auto& [id, ref] : link->refs)
        if (ref.created) {
            ref.created = false;
            ref.real = 0;
        }
}

// Version 3: begin to the outermost commit is held here and the commit sends
// it as one frame, applied there in one local transaction; a rollback of the
// whole sends nothing.
LONG groupStep(Link* link, uint32_t handle, uint8_t which) {
    Held h;
    pathOf(link, handle, &h.root, &h.path);
    h.op = which;
    if (which == mvwire::kBegin) {
        if (link->depth++ == 0) {
            link->held3.clear();
            link->checks.clear();
            link->checked.clear();
            link->created.clear();
            link->structural = false;
            link->broken = ERROR_SUCCESS;
        }
        link->held3.push_back(std::move(h));
        return ERROR_SUCCESS;
    }
    if (link->depth == 0)
        return ERROR_INVALID_FUNCTION;
    if (--link->depth > 0) {
        link->held3.push_back(std::move(h));
        return ERROR_SUCCESS;
    }
    LONG rc = ERROR_SUCCESS;
    if (which == mvwire::kCommit) {
        link->held3.push_back(std::move(h));
        std::string answer;
        rc = sendGroup(link, nullptr, &answer);
    }
    endGroup(link);
    return rc;
}
} // namespace

LONG transaction(Link* link, uint32_t handle, uint8_t which) {
    Turn turn(link, true);
    if (link->version >= 3 && (turn.failed() == ERROR_SUCCESS || link->depth > 0)) {
        if (turn.failed() != ERROR_SUCCESS && which != mvwire::kBegin) {
            // The link is down at the group's end: the group is not made.
            groupStep(link, handle, mvwire::kRollback);
            return which == mvwire::kRollback ? ERROR_SUCCESS : turn.failed();
        }
        if (turn.failed() == ERROR_SUCCESS)
            return groupStep(link, handle, which);
    }
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    ++link->generation;
    LONG rc = ERROR_SUCCESS;
    if (which == mvwire::kBegin) {
        if (link->depth > 0 && link->broken != ERROR_SUCCESS) {
            ++link->depth;
            return ERROR_SUCCESS;
        }
        if (link->depth == 0 && link->version == 2 && !link->lost) {
            link->holding = true;
            link->held.clear();
            link->broken = ERROR_SUCCESS;
        }
    } else if (link->depth > 0 && link->broken != ERROR_SUCCESS) {
        // The group already ended on the other side.
        rc = --link->depth == 0 ? link->broken : ERROR_SUCCESS;
        if (link->depth == 0) {
            link->broken = ERROR_SUCCESS;
            link->farGroup = false;
        }
        return which == mvwire::kRollback ? ERROR_SUCCESS : rc;
    }
    uint32_t real = 0;
    rc = realHandle(link, handle, &real);
    if (rc != ERROR_SUCCESS)
        return rc;
    mvwire::Writer request = op(static_cast<mvwire::Op>(which), real);
    if (link->holding) {
        link->held.push_back(request.body());
        link->depth += which == mvwire::kBegin ? 1 : -1;
        if (link->depth > 0)
            return ERROR_SUCCESS;
        LONG sent = sendHeld(link); // the whole group, applied at once there
        link->farGroup = false;
        return sent;
    }
    std::string answer;
    rc = exchange(link, request, &answer);
    if (which == mvwire::kBegin && rc == ERROR_SUCCESS) {
        ++link->depth;
        link->farGroup = true; // the first version opens it over there
    } else if (which != mvwire::kBegin && rc != ERROR_INVALID_FUNCTION && link->depth > 0) {
        --link->depth;
    }
    if (link->depth == 0) {
        link->broken = ERROR_SUCCESS;
        link->farGroup = false;
    }
    return rc;
}

LONG seal(Link* link, bool sealing, std::string_view in, std::string* out) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    mvwire::Writer request;
    request.u8(sealing ? mvwire::kSeal : mvwire::kUnseal).text(in);
    return withAnswer(link, request, [&](mvwire::Reader& r) { *out = r.text(mvwire::kMaxData); });
}

namespace {
// A request about the other machine itself: a server that predates it ends
// the session on it, which reads as a link its far end closed at once
// (ERROR_NOT_SUPPORTED when `asking` is true: the request changes nothing).
LONG machineRequest(Link* link, const mvwire::Writer& request, bool asking, std::string* answer) {
    if (link->version < 2)
        return ERROR_NOT_SUPPORTED;
    settle(link);
    if (!asking)
        ++link->generation;
    LONG rc = exchange(link, request, answer);
    if (asking && rc == ERROR_UNEXP_NET_ERR && link->lost && link->lostMs == 0)
        return ERROR_NOT_SUPPORTED;
    return rc;
}
} // namespace

LONG machineFacts(Link* link, std::string facts[4]) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    mvwire::Writer request;
    request.u8(mvwire::kMachineFacts).u32(0);
    std::string answer;
    LONG rc = machineRequest(link, request, true, &answer);
    if (rc != ERROR_SUCCESS)
        return rc;
    mvwire::Reader r(answer);
    r.u32();
    for (int i = 0; i < 4; ++i)
        facts[i] = r.text(mvwire::kMaxData);
    if (!r.ok() || !r.atEnd()) {
        lose(link);
        return ERROR_UNEXP_NET_ERR;
    }
    return ERROR_SUCCESS;
}

LONG destroyMailboxAside(Link* link, bool check, std::string_view domain, std::string_view name,
                         DWORD reason) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    mvwire::Writer request;
    request.u8(mvwire::kDestroyMailboxAside)
        .u32(0)
        .u8(check ? 1 : 0)
        .text(domain)
        .text(name)
        .u32(reason);
    std::string answer;
    // Callers check first: a link lost during the destroy itself is a loss
    // whose outcome is unknown, never a server that predates the request.
    return machineRequest(link, request, check, &answer);
}

} // namespace mvremote

namespace mvremote {
namespace {
// A word the remote shell takes as it stands: in single quotes.
std::string shellQuote(const std::string& word) {
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}
} // namespace

bool remoteCommandLine(const char* machine, const std::vector<std::string>& words,
                       std::vector<std::string>* argv) {
    std::string_view name = machine != nullptr ? machine : "";
    while (!name.empty() && name.front() == '\\')
        name.remove_prefix(1);
    if (!validHostName(name))
        return false;
    *argv = sshWords();
    for (const char* w : {"-o", "BatchMode=yes", "--"})
        argv->emplace_back(w);
    argv->emplace_back(name);
    std::string command;
    for (const std::string& w : words)
        command += (command.empty() ? "" : " ") + shellQuote(w);
    argv->push_back(command);
    return true;
}
} // namespace mvremote

LONG MvRemoteCommand(const char* machine, const std::vector<std::string>& words, std::string* out,
                     int* exitStatus) {
    out->clear();
    *exitStatus = -1;
    std::vector<std::string> argv;
    if (!mvremote::remoteCommandLine(machine, words, &argv))
        return ERROR_BAD_NETPATH;
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return ERROR_BAD_NETPATH;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return ERROR_BAD_NETPATH;
    }
    // A program there may take a while (a service's start); a link that
    // stalls ends the command after four times a call's time-out.
    const int64_t deadline =
        mvremote::nowMs() + 4 * static_cast<int64_t>(mvremote::callTimeoutMs());
    bool stalled = false;
    char buffer[4096];
    for (;;) {
        int64_t left = deadline - mvremote::nowMs();
        pollfd p{fds[0], POLLIN, 0};
        int ready = left > 0 ? poll(&p, 1, static_cast<int>(left > 60000 ? 60000 : left)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0 && mvremote::nowMs() >= deadline) {
            stalled = true;
            kill(pid, SIGKILL);
            break;
        }
        if (ready == 0)
            continue;
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (out->size() < (64u << 10))
            out->append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (stalled)
        return ERROR_UNEXP_NET_ERR;
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 255)
        return ERROR_BAD_NETPATH;
    *exitStatus = WEXITSTATUS(status);
    return ERROR_SUCCESS;
}
