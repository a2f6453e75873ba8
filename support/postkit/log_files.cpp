// Daily log files: appending a closed record's texts under the cross-process log mutex.
//
// File form: "<MailLogDir>/<KIND><YYYYMMDD>.LOG", continued in
// "<KIND><YYYYMMDD>-1.LOG", "-2.LOG", ... once a file reaches MaxSizeLog KB;
// each kind's file is remembered, so a record looks at that file alone, not
// at every full file of the day.
// Each closed record adds, per kind it holds text for, one heading line
// "---- <source> log entry made at MM/DD/YYYY HH:MM:SS" and its entry lines,
// all CRLF-ended, in one write while the log mutex is held. A write the disk
// cannot take whole is cut back off, so no record is ever torn; the failure
// goes to the system log once per episode, and an error record's own text
// with it, so the errors of a full disk are not lost with the file.
#include "support/postkit/log_internal.h"
#include "support/postkit/messages.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/named_mutex.h"
#include "platform/root.h"
#include "platform/fd_io.h"

namespace postkit::log {
namespace {

constexpr size_t kMaxHeading = 511;
constexpr int kMaxRollOver = 32767;

std::atomic<bool> g_directoryFailureReported{false};
// Per kind: a failed write was reported and none has succeeded since.
std::atomic<bool> g_writeFailureReported[4] = {false, false, false, false};

// Per kind, the file this process last wrote: a record looks at that file
// alone, not at each full file of the day before it. The walk starts again
// from the day's first file when the day, the directory or the limit changed,
// or when the file at that number is gone or another one (deleted, made
// again); a file another process filled since is passed by the walk from it.
struct LogCursor {
    std::string first; // the day's first file: the day and the directory
    DWORD maxSizeKb = 0;
    int number = 0;
    dev_t device = 0;
    ino_t inode = 0;
};
std::mutex g_cursorLock; // taken under the log mutex (two roots have two of those)
LogCursor g_cursors[4];

// The file for a kind's text, opened for appending; -1 when it cannot be.
int openLogFile(int kind, const std::string& directory, const struct tm* day, DWORD maxSizeKb,
                std::string* path) {
    std::lock_guard<std::mutex> guard(g_cursorLock);
    LogCursor& cursor = g_cursors[kind];
    std::string first = chooseLogFile(directory, kLogKinds[kind], day, 0);
    int from = 0;
    if (maxSizeKb != 0 && cursor.maxSizeKb == maxSizeKb && cursor.number > 0 &&
        cursor.first == first) {
        std::string current =
            first.substr(0, first.size() - 4) + "-" + std::to_string(cursor.number) + ".LOG";
        struct stat st {};
        if (stat(current.c_str(), &st) == 0 && st.st_dev == cursor.device &&
            st.st_ino == cursor.inode)
            from = cursor.number;
    }
    int number = 0;
    *path = chooseLogFile(directory, kLogKinds[kind], day, maxSizeKb, from, &number);
    int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0)
        cursor = LogCursor{first, maxSizeKb, number, st.st_dev, st.st_ino};
    else
        cursor = LogCursor{};
    return fd;
}

// The log mutex of the current root, created (not owned) on first use and
// kept open for the life of the process so that the object never goes away
// while this process may log.
HANDLE logMutex() {
    static std::mutex lock;
    static auto* byRunDir = new std::map<std::string, HANDLE>;
    const char* runDir = MvGetRunDir();
    if (runDir == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> guard(lock);
    HANDLE& mutex = (*byRunDir)[runDir];
    if (mutex == nullptr)
        mutex = CreateMutex(nullptr, FALSE, kLogMutexName);
    return mutex;
}

std::string readLogDirectory(ServerHandle* server) {
    char buffer[MV_PATH_SIZE] = "";
    DWORD size = sizeof buffer;
    DWORD type = 0;
    if (server == nullptr ||
        !GetMailServerProperty(server, nullptr, "MailLogDir", buffer, &size, &type))
        return "";
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

DWORD readMaxSizeLog(ServerHandle* server) {
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    if (server == nullptr ||
        !GetMailServerLoggingProperty(server, "MaxSizeLog", &value, &size, &type))
        return 0;
    return value;
}

} // namespace

std::string chooseLogFile(const std::string& directory, const char* kind, const struct tm* day,
                          DWORD maxSizeKb, int from, int* number) {
    char file[32];
    if (day != nullptr)
        std::snprintf(file, sizeof file, "%s%4.4d%2.2d%2.2d", kind, day->tm_year + 1900,
                      day->tm_mon + 1, day->tm_mday);
    else
        std::snprintf(file, sizeof file, "%s00000000", kind);
    std::string base = directory;
    if (!base.empty() && base.back() != '/')
        base += '/';
    base += file;
    auto numbered = [&](int n) {
        return n == 0 ? base + ".LOG" : base + "-" + std::to_string(n) + ".LOG";
    };
    int n = maxSizeKb == 0 ? 0 : std::clamp(from, 0, kMaxRollOver);
    for (; maxSizeKb != 0 && n < kMaxRollOver; ++n) {
        struct stat st {};
        if (stat(numbered(n).c_str(), &st) != 0)
            break;
        unsigned long long kb = (static_cast<unsigned long long>(st.st_size) + 1023) / 1024;
        if (kb < maxSizeKb)
            break;
    }
    if (number != nullptr)
        *number = n;
    return numbered(n);
}

void writeDailyFiles(ServerHandle* server, const std::string& sourceName,
                     const std::string (&chains)[4]) {
    // Settings are read before the mutex is taken: it guards the files only.
    std::string directory = readLogDirectory(server);
    DWORD maxSizeKb = readMaxSizeLog(server);

    HANDLE mutex = logMutex();
    if (mutex == nullptr)
        return;
    DWORD wait = WaitForSingleObject(mutex, kLogMutexWaitMs);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED)
        return; // the record's text is lost, silently
    struct Release {
        HANDLE mutex;
        ~Release() { ReleaseMutex(mutex); }
    } release{mutex};

    struct stat st {};
    if (!directory.empty() && stat(directory.c_str(), &st) != 0 &&
        !MvMakeDirs(directory.c_str(), 0750)) {
        DWORD error = GetLastError();
        if (!g_directoryFailureReported.exchange(true)) {
            std::string inserts[] = {directory, std::to_string(error)};
            reportEvent(sourceName, kMsgCreateDirectoryFailed, LOG_TYPE_ERR, inserts);
        }
    }

    time_t now = time(nullptr);
    struct tm local {};
    const struct tm* day = localtime_r(&now, &local);
    char stamp[32] = "";
    if (day != nullptr)
        std::strftime(stamp, sizeof stamp, "%m/%d/%Y %H:%M:%S", day);
    std::string heading = "---- " + sourceName + " log entry made at " + stamp;
    if (heading.size() > kMaxHeading)
        heading.resize(kMaxHeading);
    heading += "\r\n";

    for (int kind = 0; kind < 4; ++kind) {
        if (chains[kind].empty())
            continue;
        std::string path;
        int fd = openLogFile(kind, directory, day, maxSizeKb, &path);
        if (fd < 0)
            continue; // this kind's text is lost; the others are still written
        std::string text = heading + chains[kind];
        struct stat before {};
        bool sized = fstat(fd, &before) == 0;
        if (MvWriteAll(fd, text.data(), text.size())) {
            g_writeFailureReported[kind] = false;
        } else {
            DWORD error = GetLastError();
            // Under the mutex the file's end is this write's start.
            if (sized)
                (void)ftruncate(fd, before.st_size);
            if (!g_writeFailureReported[kind].exchange(true)) {
                std::string inserts[] = {"write " + path, std::to_string(error)};
                reportEvent(sourceName, kMsgApiFailed, LOG_TYPE_ERR, inserts);
            }
            if (kind == 0) {
                std::string inserts[] = {chains[kind]};
                reportEvent(sourceName, kMsgText, LOG_TYPE_ERR, inserts);
            }
        }
        close(fd);
    }
}

void resetDirectoryReportForTests() {
    g_directoryFailureReported = false;
    for (std::atomic<bool>& reported : g_writeFailureReported)
        reported = false;
}

} // namespace postkit::log
