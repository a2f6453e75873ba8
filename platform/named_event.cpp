// Named events: a FIFO per event in the run folder holds the "set" state, a lock file its holders.
//
// On-disk form, per name: "<run>/event-<32 hex digits>" (two 64-bit FNV-1a
// hashes of the name) holding an EventRecord (the name, the reset mode), and
// "<run>/event-<digits>.fifo". The event is set while the FIFO's pipe holds a
// byte; every holder keeps the FIFO open read-write and non-blocking, so the
// pipe lives exactly as long as some holder does and a set never blocks.
// Taking an auto-reset event is a non-blocking read of what the pipe holds:
// of several waiters only one gets the bytes, the others read nothing and
// wait again.
//
// Lifetime, kept with open-file-description locks on the record file:
//  - byte 0, the gate: held exclusively while a process sets up or opens the
//    event, so the presence check and a fresh set-up never interleave;
//  - byte 1, presence: each open handle holds a shared lock on it. When it can
//    be locked exclusively nobody holds the event: OpenEvent does not find it
//    and CreateEvent makes it afresh (a new FIFO, so nothing stale is seen).
// A process-local event (no name) is an eventfd.
#include "platform/named_event.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/object_files.h"
#include "platform/root.h"

namespace {

constexpr uint32_t kRecordMagic = 0x4D564556; // "MVEV"

struct EventRecord {
    uint32_t magic;
    uint32_t manualReset;
    uint32_t nameLength;
    char name[MAX_PATH + 1];
};

struct Event {
    int fd = -1;         // the FIFO (read-write) or the eventfd
    int recordFd = -1;   // holds the presence lock; -1 for a local event
    bool local = false;  // an eventfd
    bool manual = false; // manual reset
};

void closeEventObject(Event* event) {
    if (event->fd >= 0)
        close(event->fd);
    if (event->recordFd >= 0)
        close(event->recordFd); // drops the presence lock
    delete event;
}

// True while the event is set (something to read).
bool isSet(const Event* event) {
    pollfd p{event->fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Reads whatever the event holds; true when there was something (a set taken).
bool drain(const Event* event) {
    bool took = false;
    char buffer[256];
    for (;;) {
        ssize_t n = read(event->fd, buffer, event->local ? 8 : sizeof buffer);
        if (n > 0) {
            took = true;
            if (event->local)
                return true; // an eventfd hands its whole count over at once
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return took;
    }
}

void raise(const Event* event) {
    if (isSet(event))
        return; // sets merge; also keeps the pipe from filling
    ssize_t n;
    do {
        if (event->local) {
            uint64_t one = 1;
            n = write(event->fd, &one, sizeof one);
        } else {
            n = write(event->fd, "s", 1);
        }
    } while (n < 0 && errno == EINTR);
    // EAGAIN: the pipe is full, so the event is set anyway.
}

int64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

DWORD waitEvent(void* object, DWORD milliseconds) {
    auto* event = static_cast<Event*>(object);
    const int64_t deadline = milliseconds == INFINITE ? 0 : monotonicMs() + milliseconds;
    for (;;) {
        int timeout = -1;
        if (milliseconds != INFINITE) {
            int64_t left = deadline - monotonicMs();
            timeout = left > 0 ? static_cast<int>(left > 0x7FFFFFFF ? 0x7FFFFFFF : left) : 0;
        }
        pollfd p{event->fd, POLLIN, 0};
        int rc = poll(&p, 1, timeout);
        if (rc < 0 && errno != EINTR) {
            SetLastErrorFromErrno();
            return WAIT_FAILED;
        }
        if (rc > 0 && (p.revents & POLLIN)) {
            if (event->manual || drain(event))
                return WAIT_OBJECT_0;
            // another waiter took it first
        }
        if (rc == 0 && timeout == 0)
            return WAIT_TIMEOUT;
        if (rc >= 0 && milliseconds != INFINITE && monotonicMs() >= deadline)
            return WAIT_TIMEOUT;
    }
}

BOOL closeEvent(void* object) {
    closeEventObject(static_cast<Event*>(object));
    return TRUE;
}

const MvHandleOps kEventOps = {"event", waitEvent, closeEvent};

HANDLE newHandle(Event* event) {
    HANDLE handle = MvHandleNew(event, &kEventOps);
    if (handle == nullptr) {
        DWORD error = GetLastError();
        closeEventObject(event);
        SetLastError(error);
    }
    return handle;
}

Event* fail(Event* event, DWORD error) {
    if (event != nullptr)
        closeEventObject(event);
    SetLastError(error);
    return nullptr;
}

// The record file's path for a name (checked), or "" with the last error.
std::string recordPath(const char* name) {
    size_t length = std::strlen(name);
    if (length == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return "";
    }
    if (length > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return "";
    }
    const char* runDir = MvGetRunDir();
    if (runDir == nullptr)
        return "";
    char file[64];
    std::snprintf(
        file, sizeof file, "/event-%016llx%016llx",
        static_cast<unsigned long long>(mvplatform::NameHash(name)),
        static_cast<unsigned long long>(mvplatform::NameHash(name, 0x84222325cbf29ce4ull)));
    return std::string(runDir) + file;
}

bool readRecord(int fd, EventRecord& record) {
    std::memset(&record, 0, sizeof record);
    ssize_t n = pread(fd, &record, sizeof record, 0);
    return n == static_cast<ssize_t>(sizeof record) && record.magic == kRecordMagic &&
           record.nameLength <= MAX_PATH;
}

bool holdsName(const EventRecord& record, const char* name) {
    size_t length = std::strlen(name);
    return record.nameLength == length && std::memcmp(record.name, name, length) == 0;
}

int openFifo(const std::string& path) {
    return open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
}

// Sets up a fresh event (gate and exclusive presence held by the caller).
bool setUp(Event* event, const std::string& path, const char* name, bool manual, bool initial) {
    EventRecord record{};
    record.magic = kRecordMagic;
    record.manualReset = manual ? 1 : 0;
    record.nameLength = static_cast<uint32_t>(std::strlen(name));
    std::memcpy(record.name, name, record.nameLength);
    if (ftruncate(event->recordFd, 0) != 0 ||
        pwrite(event->recordFd, &record, sizeof record, 0) != static_cast<ssize_t>(sizeof record))
        return false;
    // A new FIFO: a stale one's pipe may still be open in no one, but its
    // inode could be reached by a late opener of the old object.
    const std::string fifo = path + ".fifo";
    if (unlink(fifo.c_str()) != 0 && errno != ENOENT)
        return false;
    if (mkfifo(fifo.c_str(), 0600) != 0)
        return false;
    event->fd = openFifo(fifo);
    if (event->fd < 0)
        return false;
    event->manual = manual;
    if (initial)
        raise(event);
    return true;
}

// Finds (and, when creating, makes) the named event; *existed tells which.
Event* openNamed(const char* name, bool create, bool manual, bool initial, bool* existed) {
    const std::string path = recordPath(name);
    if (path.empty())
        return nullptr;
    auto* event = new (std::nothrow) Event;
    if (event == nullptr)
        return fail(nullptr, ERROR_NOT_ENOUGH_MEMORY);
    event->recordFd =
        open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
    if (event->recordFd < 0)
        return fail(event, errno == ENOENT ? ERROR_FILE_NOT_FOUND : Win32FromErrno(errno));
    if (!mvplatform::LockByte(event->recordFd, F_WRLCK, 0, true))
        return fail(event, Win32FromErrno(errno));
    struct Gate {
        int fd;
        ~Gate() {
            struct flock unlock {};
            unlock.l_type = F_UNLCK;
            unlock.l_whence = SEEK_SET;
            unlock.l_start = 0;
            unlock.l_len = 1;
            fcntl(fd, F_OFD_SETLK, &unlock);
        }
    } gate{event->recordFd};

    if (mvplatform::LockByte(event->recordFd, F_WRLCK, 1, false)) {
        // Nobody holds it: it is gone, or made afresh.
        if (!create)
            return fail(event, ERROR_FILE_NOT_FOUND);
        if (!setUp(event, path, name, manual, initial))
            return fail(event, Win32FromErrno(errno));
        if (!mvplatform::LockByte(event->recordFd, F_RDLCK, 1, true)) // converted in place
            return fail(event, Win32FromErrno(errno));
        *existed = false;
        return event;
    }
    if (errno != EAGAIN && errno != EACCES)
        return fail(event, Win32FromErrno(errno));
    EventRecord record{};
    if (!readRecord(event->recordFd, record) || !holdsName(record, name))
        return fail(event, ERROR_INVALID_NAME); // another name with the same digits
    if (!mvplatform::LockByte(event->recordFd, F_RDLCK, 1, true))
        return fail(event, Win32FromErrno(errno));
    event->fd = openFifo(path + ".fifo");
    if (event->fd < 0)
        return fail(event, Win32FromErrno(errno));
    event->manual = record.manualReset != 0;
    *existed = true;
    return event;
}

// The event behind a live handle, or NULL (ERROR_INVALID_HANDLE); give it back with MvHandleUnref.
Event* refEvent(HANDLE handle) {
    return static_cast<Event*>(MvHandleRef(handle, &kEventOps));
}

} // namespace

extern "C" HANDLE CreateEvent(void* security, BOOL manualReset, BOOL initialState, LPCSTR name) {
    if (name == nullptr) {
        auto* event = new (std::nothrow) Event;
        if (event == nullptr)
            return fail(nullptr, ERROR_NOT_ENOUGH_MEMORY);
        event->local = true;
        event->manual = manualReset != FALSE;
        event->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (event->fd < 0)
            return fail(event, Win32FromErrno(errno));
        if (initialState)
            raise(event);
        HANDLE handle = newHandle(event);
        if (handle != nullptr)
            SetLastError(ERROR_SUCCESS);
        return handle;
    }
    bool existed = false;
    Event* event = openNamed(name, true, manualReset != FALSE, initialState != FALSE, &existed);
    if (event == nullptr)
        return nullptr;
    HANDLE handle = newHandle(event);
    if (handle != nullptr)
        SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

extern "C" HANDLE OpenEvent(DWORD access, BOOL inherit, LPCSTR name) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool existed = false;
    Event* event = openNamed(name, false, false, false, &existed);
    return event == nullptr ? nullptr : newHandle(event);
}

extern "C" BOOL SetEvent(HANDLE handle) {
    Event* event = refEvent(handle);
    if (event == nullptr)
        return FALSE;
    raise(event);
    MvHandleUnref(handle);
    return TRUE;
}

extern "C" BOOL ResetEvent(HANDLE handle) {
    Event* event = refEvent(handle);
    if (event == nullptr)
        return FALSE;
    drain(event);
    MvHandleUnref(handle);
    return TRUE;
}

extern "C" int MvEventDescriptor(HANDLE handle) {
    Event* event = refEvent(handle);
    if (event == nullptr)
        return -1;
    int fd = event->fd;
    MvHandleUnref(handle);
    return fd;
}
