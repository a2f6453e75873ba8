// How often a list's request address mailed each address today, so that
// forged requests naming one address get it a few messages a day at most.
#include "services/outbearer/lists/lists.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "platform/ascii.h"
#include "platform/fd_io.h"
#include "platform/root.h"
#include "postkit_spool.h"
#include "services/framework/service_config.h"

namespace outbearer {

namespace {

constexpr int64_t kDay = 24 * 3600;

// A request folder's counts as its file holds them. Kept per process and
// checked against the file's identity, size and change time at each use, so
// a request reads the file only when something else wrote it (another
// process, a file put back) or after a restart.
struct DayCounts {
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = -1; // -1: no file
    timespec Changed{};
    int64_t Day = -1;
    bool OtherDays = false; // lines of another day: started afresh on the next answer
    bool EndsInLine = true;
    std::unordered_map<std::string, unsigned> Counts;
};

std::mutex countsLock;
std::unordered_map<std::string, DayCounts>& allCounts() {
    static auto* counts = new std::unordered_map<std::string, DayCounts>;
    return *counts;
}

int64_t today() {
    return ListRequestClock() / kDay;
}

// The counts of path for today, read again when the file is not the one
// last seen.
DayCounts& countsOf(const std::string& path) {
    DayCounts& c = allCounts()[path];
    int64_t day = today();
    struct stat st {};
    bool present = ::stat(path.c_str(), &st) == 0;
    if (present && c.Size == st.st_size && c.Device == st.st_dev && c.Inode == st.st_ino &&
        c.Changed.tv_sec == st.st_mtim.tv_sec && c.Changed.tv_nsec == st.st_mtim.tv_nsec &&
        c.Day == day)
        return c;
    if (!present && c.Size < 0 && c.Day == day)
        return c;
    c = DayCounts{};
    c.Day = day;
    if (!present)
        return c;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0)
            ::close(fd);
        return c; // unreadable: counted afresh, the file replaced at the next answer
    }
    std::string data;
    MvReadRest(fd, &data);
    ::close(fd);
    c.Device = st.st_dev;
    c.Inode = st.st_ino;
    c.Changed = st.st_mtim;
    c.Size = static_cast<off_t>(data.size());
    c.EndsInLine = data.empty() || data.back() == '\n';
    // Lines "day count address"; a cut last line is no answer.
    for (size_t at = 0; at < data.size();) {
        size_t end = data.find('\n', at);
        if (end == std::string::npos)
            break;
        std::string line = data.substr(at, end - at);
        at = end + 1;
        long long lineDay = 0;
        unsigned count = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "%lld %u %n", &lineDay, &count, &used) != 2 || used <= 0 ||
            static_cast<size_t>(used) >= line.size()) {
            c.OtherDays = true;
            continue;
        }
        if (lineDay != day) {
            c.OtherDays = true;
            continue;
        }
        unsigned& known = c.Counts[line.substr(static_cast<size_t>(used))];
        known = std::max(known, count);
    }
    return c;
}

} // namespace

RequestAnswers::RequestAnswers(const ListContext* context)
    : path_(BuildListDirectory(context->Server, SpoolPaths.Lists, context->Domain.c_str(),
                               context->Name.c_str()) +
            "-request/answers.dat") {}

unsigned RequestAnswers::Given(const std::string& key) {
    std::lock_guard guard(countsLock);
    DayCounts& c = countsOf(path_);
    auto found = c.Counts.find(key);
    return found == c.Counts.end() ? 0 : found->second;
}

bool RequestAnswers::Allows(const std::string& key) {
    return key.find_first_of("\r\n") == std::string::npos && Given(key) < kMaxRequestAnswersPerDay;
}

bool RequestAnswers::Take(const std::string& key) {
    if (key.find_first_of("\r\n") != std::string::npos)
        return false;
    std::lock_guard guard(countsLock);
    DayCounts& c = countsOf(path_);
    unsigned& count = c.Counts[key];
    if (count >= kMaxRequestAnswersPerDay)
        return false;
    ++count;
    // Appended unsynced: a kill -9 keeps it, and the mail it counts is not
    // yet queued. A new day's first answer starts the file afresh.
    std::string dir = path_.substr(0, path_.rfind('/'));
    if (c.OtherDays || c.Size < 0) {
        std::string text;
        for (const auto& [address, n] : c.Counts)
            text += std::to_string(c.Day) + " " + std::to_string(n) + " " + address + "\n";
        struct stat st {};
        if (MvMakeDirs(dir.c_str(), 0700) &&
            MvReplaceFile(path_.c_str(), nullptr, 0600, text.data(), text.size()) &&
            ::stat(path_.c_str(), &st) == 0) {
            c.Device = st.st_dev;
            c.Inode = st.st_ino;
            c.Changed = st.st_mtim;
            c.Size = st.st_size;
            c.OtherDays = false;
            c.EndsInLine = true;
        }
        return true; // counted in memory all the same
    }
    std::string line = std::string(c.EndsInLine ? "" : "\n") + std::to_string(c.Day) + " " +
                       std::to_string(count) + " " + key + "\n";
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (fd >= 0 && MvWriteAll(fd, line.data(), line.size()) && ::fstat(fd, &st) == 0 &&
        st.st_dev == c.Device && st.st_ino == c.Inode &&
        st.st_size == c.Size + static_cast<off_t>(line.size())) {
        c.Size = st.st_size;
        c.Changed = st.st_mtim;
        c.EndsInLine = true;
    } else {
        c.Size = -2; // read again at the next use
    }
    if (fd >= 0)
        ::close(fd);
    return true;
}

} // namespace outbearer
