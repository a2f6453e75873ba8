// One inotify instance and its thread: fires the watches of folders whose message names change.
#include "services/foldergate/folder_watch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <strings.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "platform/win32.h"

namespace foldergate {

struct FolderWatch {
    int Wd = -1;
    std::function<void()> OnChange;
    std::mutex CallLock;    // held while OnChange runs
    bool Cancelled = false; // under CallLock
};

namespace {

// Names, sizes of new files (closed after writing), and the directory itself.
constexpr uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

using WatchList = std::vector<std::shared_ptr<FolderWatch>>;

// Process-wide and never destroyed, so the thread never outlives it.
struct Watcher {
    std::mutex Lock; // guards Fd's start and ByWd
    int Fd = -1;
    std::unordered_map<int, WatchList> ByWd; // one kernel watch may serve several
};

Watcher& watcher() {
    static Watcher* w = new Watcher;
    return *w;
}

bool isMessageName(const char* name) {
    size_t length = std::strlen(name);
    return length > 4 && strcasecmp(name + length - 4, ".msg") == 0;
}

// What one read of events fires: some descriptors, or everything.
struct Fired {
    bool All = false;
    std::vector<int> Wds;
    void add(int wd) {
        for (int seen : Wds)
            if (seen == wd)
                return;
        Wds.push_back(wd);
    }
};

Fired parseEvents(const char* buffer, size_t length) {
    Fired fired;
    size_t at = 0;
    while (at + sizeof(inotify_event) <= length) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        const char* name = buffer + at + sizeof event;
        at += sizeof event + event.len;
        if (event.mask & IN_Q_OVERFLOW)
            fired.All = true;
        else if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))
            fired.add(event.wd);
        else if (!(event.mask & IN_ISDIR) && event.len > 0 && isMessageName(name))
            fired.add(event.wd);
    }
    return fired;
}

void run(int fd) {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return; // the descriptor is gone; watches stay silent
        }
        Fired fired = parseEvents(buffer, static_cast<size_t>(n));
        WatchList targets;
        {
            Watcher& w = watcher();
            std::lock_guard lock(w.Lock);
            for (auto& [wd, list] : w.ByWd)
                if (fired.All ||
                    std::find(fired.Wds.begin(), fired.Wds.end(), wd) != fired.Wds.end())
                    targets.insert(targets.end(), list.begin(), list.end());
        }
        for (const std::shared_ptr<FolderWatch>& target : targets) {
            std::lock_guard call(target->CallLock);
            if (!target->Cancelled)
                target->OnChange();
        }
    }
}

// Starts the instance and its thread once (lock held).
bool startWatcher(Watcher& w) {
    if (w.Fd >= 0)
        return true;
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    try {
        std::thread(run, fd).detach();
    } catch (...) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    w.Fd = fd;
    return true;
}

} // namespace

FolderWatch* WatchFolder(const std::string& directory, std::function<void()> onChange) {
    try {
        auto watch = std::make_shared<FolderWatch>();
        watch->OnChange = std::move(onChange);
        Watcher& w = watcher();
        std::lock_guard lock(w.Lock);
        if (!startWatcher(w))
            return nullptr;
        int wd = inotify_add_watch(w.Fd, directory.c_str(), kMask);
        if (wd < 0) {
            SetLastErrorFromErrno();
            return nullptr;
        }
        watch->Wd = wd;
        w.ByWd[wd].push_back(watch);
        return watch.get();
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

void CancelFolderWatch(FolderWatch* watch) {
    if (watch == nullptr)
        return;
    std::shared_ptr<FolderWatch> owned; // the last reference may be the watcher thread's
    {
        Watcher& w = watcher();
        std::lock_guard lock(w.Lock);
        auto it = w.ByWd.find(watch->Wd);
        if (it != w.ByWd.end()) {
            WatchList& list = it->second;
            for (auto entry = list.begin(); entry != list.end(); ++entry) {
                if (entry->get() == watch) {
                    owned = std::move(*entry);
                    list.erase(entry);
                    break;
                }
            }
            if (list.empty()) {
                inotify_rm_watch(w.Fd, it->first);
                w.ByWd.erase(it);
            }
        }
    }
    std::lock_guard call(watch->CallLock); // waits for a callback running now
    watch->Cancelled = true;
}

} // namespace foldergate
