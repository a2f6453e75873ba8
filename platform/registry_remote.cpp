// Another machine's hive over an ssh child running `mvreg --serve`.
#include "platform/registry_remote.h"

#include <cerrno>
#include <fcntl.h>
#include <cstdlib>
#include <map>
#include <mutex>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/registry_store.h"
#include "platform/remote_command.h"
#include "platform/registry_wire.h"

extern char** environ;

namespace mvremote {

// A cached batch of enumerated entries of one key.
struct Batch {
    uint32_t handle = 0;
    DWORD first = 0;
    uint64_t generation = 0;
    bool values = false;
    std::vector<std::string> names;
    std::vector<DWORD> types;
    std::vector<std::string> data;
};

struct Link {
    std::string machine; // folded, the map's key
    int fd = -1;
    pid_t child = -1;
    int users = 0;           // under the links' lock
    bool lost = false;       // under `turn`
    std::mutex turn;         // one request at a time
    uint64_t generation = 0; // bumped by every write
    std::vector<Batch> batches;
};

namespace {

std::mutex linksLock;
std::map<std::string, Link*> links; // live links by machine

void endChild(Link* link) {
    if (link->fd >= 0) {
        ::close(link->fd);
        link->fd = -1;
    }
    if (link->child > 0) {
        int status = 0;
        while (waitpid(link->child, &status, 0) < 0 && errno == EINTR) {
        }
        link->child = -1;
    }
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
    if (mvwire::readFrame(link->fd, &greeting, 64) != 1 || greeting != mvwire::kWireGreeting) {
        endChild(link);
        return ERROR_BAD_NETPATH;
    }
    return ERROR_SUCCESS;
}

// Sends a request and reads its answer; the answer's code, or
// ERROR_UNEXP_NET_ERR (the link is then lost for good). Call with `turn` held.
LONG exchange(Link* link, const mvwire::Writer& request, std::string* answer) {
    if (link->lost)
        return ERROR_UNEXP_NET_ERR;
    if (!mvwire::writeFrame(link->fd, request.body()) ||
        mvwire::readFrame(link->fd, answer, mvwire::kMaxFrame) != 1 || answer->size() < 4) {
        link->lost = true;
        link->batches.clear();
        return ERROR_UNEXP_NET_ERR;
    }
    mvwire::Reader r(*answer);
    return static_cast<LONG>(r.u32());
}

// Runs a request whose answer carries nothing but its code.
LONG simple(Link* link, const mvwire::Writer& request, bool writes) {
    std::lock_guard<std::mutex> hold(link->turn);
    if (writes)
        ++link->generation;
    std::string answer;
    return exchange(link, request, &answer);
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
        link->lost = true;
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
    b.values = values;
    mvwire::Writer request = op(values ? mvwire::kEnumValues : mvwire::kEnumKeys, handle);
    request.u32(index);
    LONG rc = withAnswer(link, request, [&](mvwire::Reader& r) {
        uint32_t count = r.u32();
        for (uint32_t i = 0; i < count && r.ok(); ++i) {
            b.names.emplace_back(r.text(mvwire::kMaxFrame));
            if (values) {
                b.types.push_back(r.u32());
                b.data.emplace_back(r.text(mvwire::kMaxFrame));
            }
        }
    });
    if (rc != ERROR_SUCCESS)
        return rc;
    if (b.names.empty()) { // a success carries at least the entry asked for
        link->lost = true;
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
        std::lock_guard<std::mutex> turn(found->second->turn);
        if (!found->second->lost) {
            ++found->second->users;
            *out = found->second;
            return ERROR_SUCCESS;
        }
        links.erase(found); // its keys keep it until they close
    }
    Link* link = new Link;
    link->machine = folded;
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
    std::lock_guard<std::mutex> hold(link->turn);
    if (create)
        ++link->generation;
    mvwire::Writer request = op(mvwire::kOpen, parent);
    request.text(path).u8(create ? 1 : 0).u32(access);
    return withAnswer(link, request, [&](mvwire::Reader& r) {
        *handle = r.u32();
        *disposition = r.u32();
    });
}

LONG close(Link* link, uint32_t handle) {
    {
        std::lock_guard<std::mutex> hold(link->turn);
        for (auto it = link->batches.begin(); it != link->batches.end();)
            it = it->handle == handle ? link->batches.erase(it) : it + 1;
    }
    return simple(link, op(mvwire::kClose, handle), false);
}

LONG query(Link* link, uint32_t handle, std::string_view name, DWORD* type, std::string* data) {
    std::lock_guard<std::mutex> hold(link->turn);
    mvwire::Writer request = op(mvwire::kQuery, handle);
    request.text(name);
    return withAnswer(link, request, [&](mvwire::Reader& r) {
        *type = r.u32();
        *data = r.text(mvwire::kMaxData);
    });
}

LONG set(Link* link, uint32_t handle, std::string_view name, DWORD type, std::string_view data) {
    if (data.size() > mvwire::kMaxData)
        return ERROR_INVALID_PARAMETER;
    mvwire::Writer request = op(mvwire::kSet, handle);
    request.text(name).u32(type).text(data);
    return simple(link, request, true);
}

LONG deleteValue(Link* link, uint32_t handle, std::string_view name) {
    mvwire::Writer request = op(mvwire::kDeleteValue, handle);
    request.text(name);
    return simple(link, request, true);
}

LONG deleteKey(Link* link, uint32_t handle, std::string_view path, bool tree) {
    mvwire::Writer request = op(tree ? mvwire::kDeleteTree : mvwire::kDeleteKey, handle);
    request.text(path);
    return simple(link, request, true);
}

LONG enumKey(Link* link, uint32_t handle, DWORD index, std::string* name) {
    std::lock_guard<std::mutex> hold(link->turn);
    const Batch* b = nullptr;
    LONG rc = batchFor(link, handle, index, false, &b);
    if (rc == ERROR_SUCCESS)
        *name = b->names[index - b->first];
    return rc;
}

LONG enumValue(Link* link, uint32_t handle, DWORD index, std::string* name, DWORD* type,
               std::string* data) {
    std::lock_guard<std::mutex> hold(link->turn);
    const Batch* b = nullptr;
    LONG rc = batchFor(link, handle, index, true, &b);
    if (rc == ERROR_SUCCESS) {
        *name = b->names[index - b->first];
        *type = b->types[index - b->first];
        *data = b->data[index - b->first];
    }
    return rc;
}

LONG info(Link* link, uint32_t handle, DWORD counts[5]) {
    std::lock_guard<std::mutex> hold(link->turn);
    return withAnswer(link, op(mvwire::kInfo, handle), [&](mvwire::Reader& r) {
        for (int i = 0; i < 5; ++i)
            counts[i] = r.u32();
    });
}

LONG keyName(Link* link, uint32_t handle, std::string* name) {
    std::lock_guard<std::mutex> hold(link->turn);
    return withAnswer(link, op(mvwire::kKeyName, handle),
                      [&](mvwire::Reader& r) { *name = r.text(MV_REG_MAX_KEY_NAME); });
}

LONG transaction(Link* link, uint32_t handle, uint8_t which) {
    return simple(link, op(static_cast<mvwire::Op>(which), handle), true);
}

LONG seal(Link* link, bool sealing, std::string_view in, std::string* out) {
    std::lock_guard<std::mutex> hold(link->turn);
    mvwire::Writer request;
    request.u8(sealing ? mvwire::kSeal : mvwire::kUnseal).text(in);
    return withAnswer(link, request, [&](mvwire::Reader& r) { *out = r.text(mvwire::kMaxData); });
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
    char buffer[4096];
    for (;;) {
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
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 255)
        return ERROR_BAD_NETPATH;
    *exitStatus = WEXITSTATUS(status);
    return ERROR_SUCCESS;
}
