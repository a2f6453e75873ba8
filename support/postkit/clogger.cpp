// CLogger: leveled debug lines and buffered blocks appended whole to a shared text file.
#include "support/postkit/clogger.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/handle.h"
#include "platform/named_mutex.h"
#include "platform/root.h"

namespace {

constexpr size_t kMaxText = 2047;
constexpr size_t kMaxPrefix = 64;
constexpr size_t kMaxLine = kMaxPrefix + kMaxText + 2;
constexpr DWORD kSpareRoom = 128; // a buffered line must leave this much behind it
constexpr DWORD kFlushWaitMs = 500;
constexpr size_t kMutexNameChars = MAX_PATH - 1;

// Buffered-log ids: one counter per process, 1 .. 4294967295, then 1 again.
std::atomic<DWORD> g_nextBufferId{1};

DWORD nextBufferId() {
    for (;;) {
        const DWORD id = g_nextBufferId.fetch_add(1);
        if (id != 0)
            return id;
    }
}

const char* levelName(DWORD level) {
    switch (level & 0xFFFF) {
    case LoggerCritical:
        return "CRITICAL";
    case LoggerError:
        return "Error";
    case LoggerDebug:
    case LoggerDebugTab:
        return "Debug";
    case LoggerMemory:
        return "Memory";
    case LoggerWarning:
        return "Warning";
    case LoggerRadius:
        return "Radius";
    case LoggerReject:
        return "Reject";
    case LoggerInfo:
        return "Info";
    default:
        return "";
    }
}

bool waitSucceeded(DWORD result) {
    // An abandoned mutex is ours all the same; a line is at worst cut short.
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

// "(Debug   :01234) 12/31/1999 23:59:59 " or a tab for continuation lines.
size_t formatPrefix(DWORD level, char* out) {
    if ((level & 0xFFFF) == LoggerDebugTab) {
        out[0] = '\t';
        return 1;
    }
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    const int n =
        snprintf(out, kMaxPrefix, "(%-8.8s:%05lu) %d/%d/%d %d:%02d:%02d ", levelName(level),
                 static_cast<unsigned long>(syscall(SYS_gettid)), local.tm_mon + 1, local.tm_mday,
                 local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    return n > 0 ? std::min(static_cast<size_t>(n), kMaxPrefix - 1) : 0;
}

// Prefix, text and line feed; returns the length (the line is NUL-terminated too).
size_t formatLine(DWORD level, const char* text, char* line) {
    size_t n = formatPrefix(level, line);
    const size_t textLen = strnlen(text, kMaxText);
    memcpy(line + n, text, textLen);
    n += textLen;
    line[n++] = '\n';
    line[n] = '\0';
    return n;
}

// The mutex names: the path's first 259 characters with "\" made "_"; the
// list mutex adds "LOGID", or puts it over characters 249-253 of a long name.
std::string fileMutexName(const char* path) {
    std::string name(path, strnlen(path, kMutexNameChars));
    std::replace(name.begin(), name.end(), '\\', '_');
    return name;
}

std::string listMutexName(std::string name) {
    if (name.size() > 248) {
        name.resize(std::max<size_t>(name.size(), 254));
        name.replace(249, 5, "LOGID");
    } else {
        name += "LOGID";
    }
    return name;
}

// The default log folder, where "default.log" and "error.log" live.
std::string logFolder() {
    return std::string(MvGetRoot()) + "/LOGS";
}

// Opens a log file for appending, never through a link at its name; a file
// in the log folder gets the folder made when it is missing.
int openLog(const std::string& path) {
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    int fd = open(path.c_str(), flags, 0640);
    const std::string folder = logFolder();
    if (fd < 0 && errno == ENOENT && path.compare(0, folder.size() + 1, folder + "/") == 0 &&
        MvMakeDirs(folder.c_str(), 0700))
        fd = open(path.c_str(), flags, 0640);
    return fd;
}

} // namespace

CLogger::CLogger() : path_(""), levels_(0), callback_(nullptr), context_(nullptr) {
    const std::string path = logFolder() + "/default.log";
    if (path.size() < sizeof path_)
        memcpy(path_, path.c_str(), path.size() + 1);
}

CLogger::~CLogger() {
    if (HANDLE list = listMutex_.Made()) {
        const bool held = waitSucceeded(WaitForSingleObject(list, INFINITE));
        logs_.clear();
        if (held)
            ReleaseMutex(list);
    }
}

DWORD CLogger::SetFile(const char* path) {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (strlen(path) >= sizeof path_) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE); // a cut path would name another file
        return FALSE;
    }
    const std::string name = fileMutexName(path);
    fileMutex_.SetName(name);
    listMutex_.SetName(listMutexName(name));
    std::lock_guard<std::mutex> guard(pathLock_);
    memcpy(path_, path, strlen(path) + 1);
    return TRUE;
}

void CLogger::SetLevels(WORD mask) {
    levels_ = mask;
}

void CLogger::SetCallback(CLoggerCallback callback, void* context) {
    callback_ = callback;
    context_ = context;
}

bool CLogger::levelWanted(DWORD level) const {
    const DWORD l = level & 0xFFFF;
    return l == LoggerInfo || (l & levels_) != 0;
}

void CLogger::callBack(DWORD level, const char* text) {
    const DWORD l = level & 0xFFFF;
    if (callback_ &&
        (l == LoggerCritical || l == LoggerError || l == LoggerMemory || l == LoggerWarning))
        callback_(1, context_, text, 0, 0);
}

// Appends to the log file, else to "error.log" in the log folder; the caller
// holds the file mutex.
void CLogger::writeText(const char* text, size_t length) {
    if (length == 0)
        return;
    std::string path;
    {
        std::lock_guard<std::mutex> guard(pathLock_);
        path = path_;
    }
    int fd = !path.empty() ? openLog(path) : -1;
    if (fd < 0)
        fd = openLog(logFolder() + "/error.log");
    if (fd < 0)
        return;
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(fd, text + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
}

void CLogger::Write(DWORD level, const char* format, ...) {
    if (!levelWanted(level) || !format)
        return;
    HANDLE file = fileMutex_.Get();
    if (!file)
        return;
    char text[kMaxText + 1];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (!waitSucceeded(WaitForSingleObject(file, INFINITE)))
        return;
    callBack(level, text);
    char line[kMaxLine];
    const size_t n = formatLine(level, text, line);
    writeText(line, n);
    ReleaseMutex(file);
}

DWORD CLogger::OpenBuffer(char* buffer, DWORD size) {
    size &= 0xFFFF;
    HANDLE list = buffer && size != 0 ? listMutex_.Get() : nullptr;
    if (!list)
        return 0;
    if (!waitSucceeded(WaitForSingleObject(list, INFINITE)))
        return 0;
    memset(buffer, 0, size);
    DWORD id = nextBufferId();
    try {
        logs_.push_back(BufferedLog{buffer, size, 0, id});
    } catch (...) {
        id = 0;
    }
    ReleaseMutex(list);
    return id;
}

// The caller holds the list mutex.
void CLogger::writeOut(BufferedLog& log) {
    log.buffer[log.size - 1] = '\0';
    HANDLE file = fileMutex_.Get();
    if (file && waitSucceeded(WaitForSingleObject(file, INFINITE))) {
        writeText(log.buffer, strlen(log.buffer));
        ReleaseMutex(file);
    }
    memset(log.buffer, 0, log.size);
    log.position = 0;
}

void CLogger::WriteBuffered(DWORD id, DWORD level, const char* format, ...) {
    if (!levelWanted(level) || !format)
        return;
    char text[kMaxText + 1];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    bool added = false;
    // No buffer was opened while the list mutex is not made.
    HANDLE list = listMutex_.Made();
    if (list && waitSucceeded(WaitForSingleObject(list, INFINITE))) {
        auto log = std::find_if(logs_.begin(), logs_.end(),
                                [id](const BufferedLog& l) { return l.id == id; });
        if (log != logs_.end()) {
            char line[kMaxLine];
            const size_t n = formatLine(level, text, line);
            // The room asked for is the prefix and text (not the line feed)
            // and kSpareRoom bytes more.
            if (log->position + (n - 1) + kSpareRoom > log->size)
                writeOut(*log);
            // The last byte of the buffer always stays zero.
            if (log->position + n < log->size) {
                memcpy(log->buffer + log->position, line, n);
                log->position += static_cast<DWORD>(n);
                added = true;
                callBack(level, text);
            }
        }
        ReleaseMutex(list);
    }
    if (!added)
        Write(level, "%s", text);
}

int CLogger::CloseBuffer(DWORD id) {
    HANDLE list = listMutex_.Made();
    if (!list || !waitSucceeded(WaitForSingleObject(list, INFINITE)))
        return 0;
    int found = 0;
    auto log =
        std::find_if(logs_.begin(), logs_.end(), [id](const BufferedLog& l) { return l.id == id; });
    if (log != logs_.end()) {
        writeOut(*log);
        logs_.erase(log);
        found = 1;
    }
    ReleaseMutex(list);
    return found;
}

void CLogger::FlushAll() {
    HANDLE list = listMutex_.Made();
    if (!list || !waitSucceeded(WaitForSingleObject(list, kFlushWaitMs)))
        return;
    for (BufferedLog& log : logs_)
        writeOut(log);
    logs_.clear();
    ReleaseMutex(list);
}

DWORD CLogger::LockFile() {
    return WaitForSingleObject(fileMutex_.Get(), INFINITE);
}

BOOL CLogger::UnlockFile() {
    return ReleaseMutex(fileMutex_.Get());
}
