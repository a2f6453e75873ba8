// Another machine's hive over an ssh child running `mvreg --serve`.
#include "platform/registry_remote.h"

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
#include <unordered_map>
#include <vector>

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
    uint64_t generation = 0;
    int64_t takenMs = 0;
    Snapshot values;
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

// How long one call waits for the other machine: MERVANE_REMOTE_TIMEOUT
// seconds, else 30.
int callTimeoutMs() {
    const char* env = std::getenv("MERVANE_REMOTE_TIMEOUT");
    long seconds = env != nullptr ? std::strtol(env, nullptr, 10) : 0;
    return seconds > 0 && seconds <= 86400 ? static_cast<int>(seconds * 1000) : 30000;
}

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
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    link->fd = fds[0];
    if (rc != 0) {
        endChild(link);
        return ERROR_BAD_NETPATH;
    }
    link->child = pid;
    std::string greeting;
    if (mvwire::readFrame(link->fd, &greeting, 64, callTimeoutMs()) != 1 ||
        (greeting != mvwire::kWireGreeting && greeting != mvwire::kWireGreetingV1)) {
        lose(link);
        endChild(link);
        return ERROR_BAD_NETPATH;
    }
    link->version = greeting == mvwire::kWireGreeting ? 2 : 1;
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
    int got = mvwire::writeFrame(link->fd, request, timeout)
                  ? mvwire::readFrame(link->fd, answer, mvwire::kMaxFrame, timeout)
                  : 0;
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
        pollfd p{link->fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 0)
            return ERROR_SUCCESS;
        lose(link);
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
    if (link->depth > 0)
        link->broken = ERROR_UNEXP_NET_ERR;
    return ERROR_SUCCESS;
}

// Takes the link's turn and starts it again when it was lost.
class Turn {
  public:
    explicit Turn(Link* link) : hold_(link->turn), rc_(revive(link)) {}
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
    Batch b;
    b.handle = handle;
    b.first = index;
    b.generation = link->generation;
    b.takenMs = nowMs();
    b.values = values;
    uint32_t real = 0;
    LONG rc = realHandle(link, handle, &real);
    if (rc != ERROR_SUCCESS)
        return rc;
    // Subkeys come with their values, so a listing opening and reading each
    // one costs no further requests.
    bool snapshots = !values && link->version >= 2;
    mvwire::Writer request =
        op(values ? mvwire::kEnumValues
                  : (snapshots ? mvwire::kEnumKeysWithValues : mvwire::kEnumKeys),
           real);
    request.u32(index);
    rc = withAnswer(link, request, [&](mvwire::Reader& r) {
        uint32_t count = r.u32();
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
    // One batch per key and kind is kept.
    for (auto it = link->batches.begin(); it != link->batches.end();)
        it = it->handle == handle && it->values == values ? link->batches.erase(it) : it + 1;
    link->batches.push_back(std::move(b));
    *out = &link->batches.back();
    return ERROR_SUCCESS;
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

LONG open(Link* link, uint32_t parent, std::string_view path, bool create, REGSAM access,
          uint32_t* handle, DWORD* disposition) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    LONG rc = ERROR_SUCCESS;
    if (create) {
        // A key made inside a group needs the group on the other side.
        settle(link);
        if (refused(link, &rc))
            return rc;
        ++link->generation;
    }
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
    std::string answer;
    return exchange(link, request, &answer);
}

LONG query(Link* link, uint32_t handle, std::string_view name, DWORD* type, std::string* data) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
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
// A value write: held back with its group while the group travels whole.
LONG valueWrite(Link* link, uint32_t handle, const std::function<void(mvwire::Writer&)>& fields,
                mvwire::Op which) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    LONG rc = ERROR_SUCCESS;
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
    return simpleOn(link, handle, true, [&](uint32_t real) {
        mvwire::Writer request = op(tree ? mvwire::kDeleteTree : mvwire::kDeleteKey, real);
        request.text(path);
        return request;
    });
}

LONG enumKey(Link* link, uint32_t handle, DWORD index, std::string* name) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    settle(link);
    const Batch* b = nullptr;
    LONG rc = batchFor(link, handle, index, false, &b);
    if (rc == ERROR_SUCCESS)
        *name = b->names[index - b->first];
    return rc;
}

LONG enumValue(Link* link, uint32_t handle, DWORD index, std::string* name, DWORD* type,
               std::string* data) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    settle(link);
    if (const Snapshot* s = freshSnapshot(link, handle)) {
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

namespace {
// A request on one key with its answer's fields, for the other side's handle.
template <class F> LONG askOn(Link* link, uint32_t handle, mvwire::Op which, F&& fields) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    settle(link);
    uint32_t real = 0;
    LONG rc = realHandle(link, handle, &real);
    if (rc != ERROR_SUCCESS)
        return rc;
    return withAnswer(link, op(which, real), fields);
}
} // namespace

LONG info(Link* link, uint32_t handle, DWORD counts[5]) {
    return askOn(link, handle, mvwire::kInfo, [&](mvwire::Reader& r) {
        for (int i = 0; i < 5; ++i)
            counts[i] = r.u32();
    });
}

LONG keyName(Link* link, uint32_t handle, std::string* name) {
    return askOn(link, handle, mvwire::kKeyName,
                 [&](mvwire::Reader& r) { *name = r.text(MV_REG_MAX_KEY_NAME); });
}

LONG transaction(Link* link, uint32_t handle, uint8_t which) {
    Turn turn(link);
    if (turn.failed() != ERROR_SUCCESS)
        return turn.failed();
    ++link->generation;
    LONG rc = ERROR_SUCCESS;
    if (which == mvwire::kBegin) {
        if (link->depth > 0 && link->broken != ERROR_SUCCESS) {
            ++link->depth;
            return ERROR_SUCCESS;
        }
        if (link->depth == 0 && link->version >= 2 && !link->lost) {
            link->holding = true;
            link->held.clear();
            link->broken = ERROR_SUCCESS;
        }
    } else if (link->depth > 0 && link->broken != ERROR_SUCCESS) {
        // The group already ended on the other side.
        rc = --link->depth == 0 ? link->broken : ERROR_SUCCESS;
        if (link->depth == 0)
            link->broken = ERROR_SUCCESS;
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
        return sendHeld(link); // the whole group, applied at once there
    }
    std::string answer;
    rc = exchange(link, request, &answer);
    if (which == mvwire::kBegin && rc == ERROR_SUCCESS)
        ++link->depth;
    else if (which != mvwire::kBegin && rc != ERROR_INVALID_FUNCTION && link->depth > 0)
        --link->depth;
    if (link->depth == 0)
        link->broken = ERROR_SUCCESS;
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

namespace {
// A word the remote shell takes as it stands: in single quotes.
std::string shellQuote(const std::string& word) {
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}
} // namespace

LONG MvRemoteCommand(const char* machine, const std::vector<std::string>& words, std::string* out,
                     int* exitStatus) {
    out->clear();
    *exitStatus = -1;
    std::string_view name = machine != nullptr ? machine : "";
    while (!name.empty() && name.front() == '\\')
        name.remove_prefix(1);
    if (!mvremote::validHostName(name))
        return ERROR_BAD_NETPATH;
    std::vector<std::string> argv = mvremote::sshWords();
    for (const char* w : {"-o", "BatchMode=yes", "--"})
        argv.emplace_back(w);
    argv.emplace_back(name);
    std::string command;
    for (const std::string& w : words)
        command += (command.empty() ? "" : " ") + shellQuote(w);
    argv.push_back(command);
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
