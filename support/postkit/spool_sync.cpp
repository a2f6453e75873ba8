// Folder syncs shared by the threads of a process (SpoolSyncDirectory).
//
// A rename is durable once an fsync of its folder has begun after it and
// ended well. Threads that publish into one folder at the same time need not
// each pay for a sync of their own: one sync that begins after all of them
// called covers them all. So each folder syncs in rounds:
//
//  - a caller joins the folder's waiting round (making it when there is none)
//    and sleeps until that round has ended, then returns its result;
//  - a waiting round starts as soon as no round of the folder runs, led by
//    whichever of its callers sees that first; from then on it takes no new
//    caller (later callers make the next waiting round);
//  - at most one round of a folder runs at a time, and only its leader
//    touches the folder's descriptor.
//
// Every caller therefore returns after a whole fsync that began after its
// call did, and a failed sync reaches every caller of its round.
//
// The descriptor is opened once and kept. Before each sync the path is looked
// up again: a folder removed or replaced since is not synced through the old
// descriptor (that would report success for renames the new folder holds);
// it is opened anew, or the round fails when it is gone. A failed sync closes
// the descriptor so that the next round starts with a fresh one. At most
// kKeptFolders idle folders keep a descriptor; the least recently used idle
// one is dropped for a new one.
#include "postkit_spool.h"
#include "platform/fd_io.h"
#include "support/postkit/spool_internal.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace {

constexpr size_t kKeptFolders = 64;

std::atomic<postkit::FolderSyncHook> syncHook{nullptr};

struct Round {
    bool ended = false;
    DWORD error = ERROR_SUCCESS;
};

class Folder {
  public:
    explicit Folder(std::string path) : path_(std::move(path)) {}
    ~Folder() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    DWORD sync() {
        std::unique_lock<std::mutex> hold(lock_);
        if (!waiting_)
            waiting_ = std::make_shared<Round>();
        std::shared_ptr<Round> mine = waiting_;
        ++callers_;
        while (!mine->ended) {
            if (!running_) {
                running_ = true;
                waiting_.reset();
                hold.unlock();
                DWORD error = flush();
                hold.lock();
                mine->error = error;
                mine->ended = true;
                running_ = false;
                ended_.notify_all();
                break;
            }
            ended_.wait(hold);
        }
        --callers_;
        return mine->error;
    }

    int callers() {
        std::lock_guard<std::mutex> hold(lock_);
        return callers_;
    }

    uint64_t lastUse = 0; // the table's clock, under the table's lock

  private:
    // The leader's part: only the thread running a round comes here.
    DWORD flush() {
        struct stat st;
        if (fd_ >= 0 && (::stat(path_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_))
            drop();
        if (fd_ < 0) {
            fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd_ < 0)
                return Win32FromErrno(errno);
            if (::fstat(fd_, &st) != 0) {
                DWORD error = Win32FromErrno(errno);
                drop();
                return error;
            }
            dev_ = st.st_dev;
            ino_ = st.st_ino;
        }
        postkit::FolderSyncHook hook = syncHook.load();
        int failed = hook != nullptr ? hook(path_.c_str(), fd_) : MvSyncFolderFd(fd_);
        if (failed == 0)
            return ERROR_SUCCESS;
        DWORD error = Win32FromErrno(failed);
        drop();
        return error;
    }

    void drop() {
        ::close(fd_);
        fd_ = -1;
    }

    const std::string path_;
    std::mutex lock_;
    std::condition_variable ended_;
    std::shared_ptr<Round> waiting_;
    bool running_ = false;
    int callers_ = 0;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

class FolderTable {
  public:
    // The folder of path; made when missing and make is set, else null.
    std::shared_ptr<Folder> find(const std::string& path, bool make) {
        std::lock_guard<std::mutex> hold(lock_);
        auto found = folders_.find(path);
        if (found != folders_.end()) {
            found->second->lastUse = ++clock_;
            return found->second;
        }
        if (!make)
            return nullptr;
        if (folders_.size() >= kKeptFolders)
            dropOldestIdle();
        auto folder = std::make_shared<Folder>(path);
        folder->lastUse = ++clock_;
        folders_.emplace(path, folder);
        return folder;
    }

  private:
    // A folder only the table holds cannot be handed out meanwhile: handing
    // out takes this lock. One still in use stays whole with its callers.
    void dropOldestIdle() {
        auto oldest = folders_.end();
        for (auto it = folders_.begin(); it != folders_.end(); ++it)
            if (it->second.use_count() == 1 &&
                (oldest == folders_.end() || it->second->lastUse < oldest->second->lastUse))
                oldest = it;
        if (oldest != folders_.end())
            folders_.erase(oldest);
    }

    std::mutex lock_;
    std::unordered_map<std::string, std::shared_ptr<Folder>> folders_;
    uint64_t clock_ = 0;
};

// Kept for the process's life: syncs may run while static objects go.
FolderTable& table() {
    static auto* folders = new FolderTable();
    return *folders;
}

std::string folderKey(const char* directory) {
    std::string path = directory != nullptr && *directory != '\0' ? directory : ".";
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

} // namespace

namespace postkit {

void setFolderSyncHook(FolderSyncHook hook) {
    syncHook.store(hook);
}

int folderSyncCallers(const char* directory) {
    std::shared_ptr<Folder> folder = table().find(folderKey(directory), false);
    return folder ? folder->callers() : 0;
}

} // namespace postkit

extern "C" BOOL SpoolSyncDirectory(const char* directory) {
    DWORD error;
    try {
        error = table().find(folderKey(directory), true)->sync();
    } catch (...) {
        error = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (error == ERROR_SUCCESS)
        return TRUE;
    SetLastError(error);
    return FALSE;
}
