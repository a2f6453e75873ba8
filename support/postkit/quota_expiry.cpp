// The scanner's file work: walking a mailbox's folders with message expiry, and removing old daily
// logs.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mailshelf.h"
#include "platform/tree.h"
#include "support/postkit/quota_internal.h"
#include "support/postkit/messages.h"

namespace postkit::quota {
namespace {

// Walks a mailbox's folder tree, deleting messages that have reached their age limit and adding up
// what stays, and clears out old daily logs by the same age rule. walkFolder opens the top folder
// and walk recurses from there, handing each expired message to expire, which deletes, logs and
// tallies it. countsOfWalk then turns the totals into the quota's KB figures. Entries are examined
// and deleted relative to an open directory descriptor, and links among them are not followed.
constexpr uint64_t kSecondsPerDay = 86400;
constexpr int kMaxDepth = 64; // IMAP folders nest; a deeper tree is not walked further

bool endsWithNoCase(const char* name, const char* tail) {
    // The length test comes first, since a tail longer than the name would put the pointer before
    // its start.
    size_t n = std::strlen(name);
    size_t t = std::strlen(tail);
    return n >= t && strcasecmp(name + n - t, tail) == 0;
}

// Whole days from a file time to now; negative for a time ahead.
int64_t ageInDays(uint64_t now, time_t written) {
    int64_t seconds = static_cast<int64_t>(now) - static_cast<int64_t>(written);
    // Part days are dropped, so 172799 seconds is 1 day. Division rounds towards zero, so without
    // the test a file a few seconds ahead would count as 0 days old.
    return seconds < 0 ? -1 : seconds / static_cast<int64_t>(kSecondsPerDay);
}

void logExpired(ExpiryContext& context, const std::string& folder, const std::string& path,
                const struct stat& st, int64_t days) {
    if (context.Record == nullptr || context.Destinations == 0)
        return;
    // The folder heading goes out once, before the first expired message. Nothing here resets the
    // flag, so that is up to whoever owns the context.
    if (!context.FirstLogged) {
        const std::string shown = folder + "/";
        const char* inserts[1] = {shown.c_str()};
        XLogAppendToRecordArray(LOG_TYPE_EXP, context.Record, context.Destinations,
                                kMsgFolderExpired, 1, inserts);
        context.FirstLogged = true;
    }
    std::string relative = path;
    if (relative.compare(0, context.Prefix.size(), context.Prefix) == 0)
        relative.erase(0, context.Prefix.size());
    // Rounded to the nearest KB, unlike the quota's rounding up: 511 bytes shows as 0 and 1536 as
    // 2.
    const std::string kb = std::to_string((static_cast<uint64_t>(st.st_size) + 512) / 1024);
    struct tm local {};
    time_t written = st.st_mtime;
    localtime_r(&written, &local);
    char when[48];
    std::snprintf(when, sizeof when, "%u/%u/%u %02u:%02u", static_cast<unsigned>(local.tm_mon + 1),
                  static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_year + 1900),
                  static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min));
    char line[160];
    // Short paths are padded and long ones cut at 35 bytes, which keeps the later columns in line.
    std::snprintf(line, sizeof line, "%35.35s %6sKb %16s %3u Days.", relative.c_str(), kb.c_str(),
                  when, static_cast<unsigned>(days));
    const char* inserts[1] = {line};
    XLogAppendToRecordArray(LOG_TYPE_EXP, context.Record, context.Destinations, kMsgText, 1,
                            inserts);
}

// Deletes an expired message and its parse-cache companion; false when it stays.
bool expire(int dirFd, const char* name, const std::string& folder, const struct stat& st,
            int64_t days, ExpiryContext& context, WalkTotals& totals) {
    if (unlinkat(dirFd, name, 0) != 0)
        return false;
    std::string companion = name;
    // Swaps the last three characters, so a1.xyz gives a1.stc. The name must have at least three;
    // walk passes only names that ShelfIsMessageName accepts. A missing companion is no error.
    companion.replace(companion.size() - 3, 3, "stc");
    unlinkat(dirFd, companion.c_str(), 0); // a link of that name goes, never its target
    logExpired(context, folder, folder + "/" + name, st, days);
    ++totals.Expired;
    totals.ExpiredBytes += static_cast<uint64_t>(st.st_size);
    return true;
}

// Walks an open folder (the descriptor is the caller's).
void walk(int dirFd, const std::string& folder, int depth, ExpiryContext& context,
          WalkTotals& totals) {
    // The listing is closed separately from dirFd, which stays open for the calls below and for
    // the caller.
    DIR* dir = MvOpenFolderListing(dirFd);
    if (dir == nullptr)
        return;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat st {};
        if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile
        if (S_ISDIR(st.st_mode)) {
            // A subfolder's own size counts towards the total even when it is too deep to enter.
            totals.AllBytes += static_cast<uint64_t>(st.st_size);
            if (depth >= kMaxDepth)
                continue;
            // O_NOFOLLOW and O_DIRECTORY make the open fail if the entry was replaced by a link or
            // a file since fstatat.
            int child = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) {
                walk(child, folder + "/" + name, depth + 1, context, totals);
                close(child);
            }
            continue;
        }
        if (!S_ISREG(st.st_mode))
            continue; // links above all: never walked, counted or deleted
        const bool message = ShelfIsMessageName(name) != FALSE;
        // A life of 0 turns expiry off. With 30, a message goes at 30 full days and stays at 29
        // days 23 hours. One that cannot be deleted is counted below like any other.
        if (message && context.MessageLife != 0) {
            int64_t days = ageInDays(context.Now, st.st_mtime);
            if (days >= static_cast<int64_t>(context.MessageLife) &&
                expire(dirFd, name, folder, st, days, context, totals))
                continue;
        }
        totals.AllBytes += static_cast<uint64_t>(st.st_size);
        if (message) {
            ++totals.Messages;
            totals.MessageBytes += static_cast<uint64_t>(st.st_size);
            // Rounded up per message, as each was charged: two messages of 1 byte make 2 KB, not
            // 1.
            totals.MessageKb += kbOf(static_cast<uint64_t>(st.st_size));
        }
    }
    closedir(dir);
}

} // namespace

// Adds to `totals` without clearing them, so several folders can share one sum. A folder that
// cannot be opened adds nothing and is not reported.
void walkFolder(const std::string& folder, ExpiryContext& context, WalkTotals& totals) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    walk(fd, folder, 0, context, totals);
    close(fd);
}

// Messages of 1 and 1500 bytes with 100 bytes of other data give 1 + 2 = 3 KB of messages and 3 +
// 1 = 4 KB in total. The subtraction cannot wrap, because walk adds each message to both byte
// sums.
void countsOfWalk(const WalkTotals& walked, DWORD& msgSize, DWORD& noMsgs, DWORD& totSize) {
    auto clamp = [](uint64_t value) {
        return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(value);
    };
    msgSize = clamp(walked.MessageKb);
    noMsgs = walked.Messages;
    totSize = clamp(walked.MessageKb + kbOf(walked.AllBytes - walked.MessageBytes));
}

// Reads any DWORD logging property, the log lifetimes included. Failure reads as 0, and the
// caller's last error is kept.
DWORD logDestinations(ServerHandle* server, const char* name) {
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD saved = GetLastError();
    BOOL ok = GetMailServerLoggingProperty(server, name, &value, &size, nullptr);
    SetLastError(saved);
    return ok ? value : 0;
}

void deleteOldLogs(ServerHandle* server, uint64_t now) {
    char buffer[MV_PATH_SIZE] = "";
    // One byte is held back, so the zero set by the initializer still ends the string.
    DWORD size = sizeof buffer - 1;
    if (!GetMailServerProperty(server, nullptr, "MailLogDir", buffer, &size, nullptr) ||
        buffer[0] == '\0')
        return;
    // The log directory itself may be a link, as O_NOFOLLOW is left out here; links inside it are
    // still skipped.
    int dirFd = open(buffer, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return;
    const struct {
        const char* Property;
        const char* Kind;
    } kinds[] = {{"ServerLogLifeTime", "SRV"},
                 {"OperationLogLifeTime", "OPR"},
                 {"ErrorLogLifeTime", "ERR"},
                 {"ExpiryLogLifeTime", "EXP"}};
    for (const auto& kind : kinds) {
        // A lifetime of 0, or one that cannot be read, keeps the logs of that kind for good.
        const DWORD lifetime = logDestinations(server, kind.Property);
        if (lifetime == 0)
            continue;
        DIR* dir = MvOpenFolderListing(dirFd);
        if (dir == nullptr)
            continue;
        while (dirent* entry = readdir(dir)) {
            const char* name = entry->d_name;
            if (std::strlen(name) <= 3 || strncasecmp(name, kind.Kind, 3) != 0 ||
                !endsWithNoCase(name, ".log"))
                continue;
            struct stat st {};
            if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                continue;
            if (ageInDays(now, st.st_mtime) >= static_cast<int64_t>(lifetime))
                unlinkat(dirFd, name, 0);
        }
        closedir(dir);
    }
    close(dirFd);
}

// Spreads one pass over a day, in milliseconds, within 1 second to 10 minutes: 1000 mailboxes give
// 86400, 100 give 864000 cut to 600000, and 100000 give 864 raised to 1000. Zero is handled first
// to avoid dividing by it.
DWORD nextPause(uint64_t mailboxes) {
    if (mailboxes == 0)
        return 600000;
    uint64_t pause = 86400000ull / mailboxes;
    if (pause < 1000)
        return 1000;
    return pause > 600000 ? 600000 : static_cast<DWORD>(pause);
}

// Local time with fixed English names, whatever the locale: 0 in a UTC zone gives "Thu Jan  1
// 00:00:00 1970". A time that cannot be converted gives an empty string.
std::string timeText(uint64_t seconds) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t when = static_cast<time_t>(seconds);
    struct tm local {};
    if (localtime_r(&when, &local) == nullptr)
        return "";
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %4d", kDays[local.tm_wday % 7],
                  kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min,
                  local.tm_sec, local.tm_year + 1900);
    return text;
}

} // namespace postkit::quota
