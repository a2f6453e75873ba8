// New message files for COPY and APPEND: the ".TMP" write, the publish, quotas, dates.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

#include "platform/fd_io.h"
#include "postkit_quota.h"
#include "postkit_spool.h"
#include "services/foldergate/message_commands.h"
#include "services/foldergate/quota_charges.h"
#include "services/foldergate/selected_folder.h"

namespace foldergate {

namespace {

// The wait is spent with g_idLock held, so other threads of the process that need an id wait
// behind it.
constexpr DWORD kMessageIdWaitMs = 5000;
constexpr DWORD kIdBlock = 64; // ids taken from the counter at once
constexpr int kNameAttempts = 10;
constexpr size_t kWriteChunk = 65536;

const char* domainOf(ImapSession* session) {
    return session->Store.Domain.empty() ? nullptr : session->Store.Domain.c_str();
}

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count as months of the year before, so a leap day ends its year.
    // 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
    // 719468 is 0.
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    auto yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool twoDigits(std::string_view text, size_t at, int* value) {
    if (at + 2 > text.size() || text[at] < '0' || text[at] > '9' || text[at + 1] < '0' ||
        text[at + 1] > '9')
        return false;
    *value = (text[at] - '0') * 10 + (text[at + 1] - '0');
    return true;
}

// The process's block of message ids: one durable counter step per
// kIdBlock new files, not one per file.
std::mutex g_idLock;
// The next id to hand out; it counts only while g_idsLeft is above 0. Both are read and changed
// under g_idLock.
DWORD g_nextId = 0;
DWORD g_idsLeft = 0;

} // namespace

bool NewMessageId(std::string* id, DWORD* error) {
    std::lock_guard<std::mutex> guard(g_idLock);
    // A failed reservation leaves the block empty, so the next call tries the counter again.
    if (g_idsLeft == 0) {
        DWORD first = 0;
        if (!ReserveUniqueMsgIds(kIdBlock, &first, kMessageIdWaitMs)) {
            *error = GetLastError();
            return false;
        }
        g_nextId = first;
        g_idsLeft = kIdBlock;
    }
    char text[UNIQUE_MSG_ID_SIZE];
    // Padded with zeros to ten digits: 42 becomes "B0000000042".
    std::snprintf(text, sizeof text, "B%10.10u", g_nextId);
    ++g_nextId;
    --g_idsLeft;
    *id = text;
    return true;
}

void SkipTakenMessageIds(int dirFd) {
    // Under the block's lock, so no id of the block up to the folder's
    // largest is handed out after the counter moved.
    std::lock_guard<std::mutex> guard(g_idLock);
    DWORD taken = 0;
    if (!SkipTakenMsgIds(dirFd, kMessageIdWaitMs, &taken)) {
        g_idsLeft = 0; // the folder unread: a fresh block, past the counter
        return;
    }
    // Nothing to drop when the block is used up or already starts past the folder's largest id.
    if (g_idsLeft == 0 || taken < g_nextId)
        return;
    // With next id 100, 64 left and taken 110, 11 ids are dropped, 53 stay and 111 is next. With
    // taken 200 the whole block goes and the next call reserves a new one.
    DWORD skipped = taken - g_nextId + 1;
    g_idsLeft = skipped >= g_idsLeft ? 0 : g_idsLeft - skipped;
    g_nextId = taken + 1;
}

bool CheckQuotaForMessage(ImapSession* session, const std::string& owner, uint64_t size,
                          DWORD messages, QtaInFlight** inFlight) {
    // Preset to 1 without enforced quotas. The charge is still passed on then, so usage is
    // reported in both cases.
    DWORD accepted = session->QuotasEnabled ? 0 : 1;
    // Held at the largest DWORD, since a plain cast would turn 0x100000005 bytes into a charge of
    // 5.
    DWORD bytes = size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(size);
    if (inFlight != nullptr)
        QtaIncrementInFlight(session->Server, domainOf(session), owner.c_str(), bytes, messages,
                             &accepted, session->Log, inFlight);
    else
        QtaIncrement(session->Server, domainOf(session), owner.c_str(), bytes, messages, &accepted,
                     session->Log);
    return accepted != 0;
}

void GiveQuotaBack(ImapSession* session, const std::string& owner, uint64_t bytes, LONG messages) {
    if (messages == 0)
        return;
    // Held at the largest LONG so that the negation below cannot overflow.
    LONG change = bytes > 0x7FFFFFFFull ? 0x7FFFFFFF : static_cast<LONG>(bytes);
    QtaUpdate(session->Server, domainOf(session), owner.c_str(), -change, -messages);
}

QtaInFlight* HoldRemoval(ImapSession* session, const std::string& owner, uint64_t bytes,
                         LONG messages) {
    if (!session->QuotasEnabled || messages <= 0)
        return nullptr;
    return QtaRemovalInFlight(session->Server, domainOf(session), owner.c_str(), bytes,
                              static_cast<DWORD>(messages));
}

void GiveBackRemoved(ImapSession* session, const std::string& owner, uint64_t bytes,
                     LONG messages) {
    if (messages == 0)
        return;
    // The queue is given kilobytes rounded up: 1024 bytes give back 1 and 1025 give back 2. The
    // enforced path below passes bytes instead.
    if (!session->QuotasEnabled) {
        // Behind this process's queued charges, which may include these
        // messages' own.
        QueueQuotaCharge(session->Server, session->Store.Domain, owner,
                         -static_cast<int64_t>(bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0)),
                         -messages);
        return;
    }
    LONG change = bytes > 0x7FFFFFFFull ? 0x7FFFFFFF : static_cast<LONG>(bytes);
    QtaUpdate(session->Server, domainOf(session), owner.c_str(), -change, -messages);
}

int CreateTemporaryMessageFile(int dirFd, std::string* name, DWORD* error) {
    *error = 0;
    // Both a failed id and a taken name use up an attempt. After a success *error may still hold
    // an earlier attempt's code, so callers must judge by the descriptor.
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string id;
        if (!NewMessageId(&id, error))
            continue;
        std::string candidate = id + ".TMP";
        int fd = openat(dirFd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // Held while it is written: the orphan sweep leaves a locked one.
            while (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EINTR) {
            }
            *name = candidate;
            return fd;
        }
        *error = Win32FromErrno(errno);
        if (errno != EEXIST)
            return -1;
        SkipTakenMessageIds(dirFd);
    }
    return -1;
}

DWORD PublishMessageFile(int dirFd, const std::string& tmpName, std::string* published) {
    // On failure the ".TMP" file keeps its name and stays the caller's to remove. The name must
    // end in a four-character suffix: "B0000000042.TMP" is first tried as "B0000000042.MSG".
    DWORD error = ERROR_FILE_EXISTS;
    // The ".TMP" name already holds a fresh id; it is tried first.
    std::string name = tmpName.substr(0, tmpName.size() - 4) + ".MSG";
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        if (attempt > 0) {
            std::string id;
            if (!NewMessageId(&id, &error))
                continue;
            name = id + ".MSG";
        }
        if (renameat2(dirFd, tmpName.c_str(), dirFd, name.c_str(), RENAME_NOREPLACE) == 0) {
            *published = name;
            return 0;
        }
        error = Win32FromErrno(errno);
        // Only a taken name is worth another id; other errors would meet the next name as well.
        if (errno != EEXIST)
            return error;
        SkipTakenMessageIds(dirFd);
    }
    return error;
}

DWORD SyncDirectory(int dirFd) {
    int err = MvSyncFolderFd(dirFd);
    return err == 0 ? 0 : Win32FromErrno(err);
}

// Writes the whole buffer, going on after short writes. After a failure the buffer still holds
// bytes that may be on the disk already, so the file must be given up and not flushed again.
bool StuffedWriter::flush() {
    size_t done = 0;
    while (done < buffer_.size()) {
        ssize_t n = write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error_ = n < 0 ? Win32FromErrno(errno) : ERROR_DISK_FULL;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Counted once the whole buffer is written, so Stored() gives the file's full size only after
    // Finish.
    stored_ += buffer_.size();
    buffer_.clear();
    return true;
}

// The line state lives in members, so a CR at the end of one call and its LF at the start of the
// next are still one line end. "a\n.b" is stored as "a\r\n..b".
bool StuffedWriter::Write(const char* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        char c = data[i];
        if (c == '\n' && !lastCr_)
            buffer_ += '\r';
        else if (lineStart_ && c == '.')
            buffer_ += '.';
        buffer_ += c;
        lineStart_ = c == '\n';
        endsCrlf_ = c == '\n';
        lastCr_ = c == '\r';
        if (buffer_.size() >= kWriteChunk && !flush())
            return false;
    }
    return true;
}

bool StuffedWriter::Finish() {
    // Empty input has endsCrlf_ false although lineStart_ is true, so it is stored as an empty
    // line followed by the terminating line.
    buffer_ += endsCrlf_ ? ".\r\n" : "\r\n.\r\n";
    if (!flush())
        return false;
    if (fsync(fd_) != 0) {
        error_ = Win32FromErrno(errno);
        return false;
    }
    return true;
}

bool ParseAppendDateTime(std::string_view text, uint64_t* fileTime) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // "dd-Mon-yyyy hh:mm:ss +zzzz": exactly 26 characters.
    if (text.size() != 26 || text[2] != '-' || text[6] != '-' || text[11] != ' ' ||
        text[14] != ':' || text[17] != ':' || text[20] != ' ' ||
        (text[21] != '+' && text[21] != '-'))
        return false;
    int day = 0;
    // A one-digit day has a blank before it: " 5" is day 5, while " 0" is refused.
    if (text[0] == ' ') {
        if (text[1] < '1' || text[1] > '9')
            return false;
        day = text[1] - '0';
    } else if (!twoDigits(text, 0, &day)) {
        return false;
    }
    // Month names are matched with exact case; 0 stays when none matches and is refused below.
    unsigned month = 0;
    for (unsigned m = 0; m < 12; ++m)
        if (text.substr(3, 3) == kMonths[m])
            month = m + 1;
    int century = 0, year2 = 0, hour = 0, minute = 0, second = 0, zoneH = 0, zoneM = 0;
    if (month == 0 || !twoDigits(text, 7, &century) || !twoDigits(text, 9, &year2) ||
        !twoDigits(text, 12, &hour) || !twoDigits(text, 15, &minute) ||
        !twoDigits(text, 18, &second) || !twoDigits(text, 22, &zoneH) ||
        !twoDigits(text, 24, &zoneM))
        return false;
    int year = century * 100 + year2;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int monthDays = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    // FILETIME counts from 1601, so earlier years have no value.
    if (year < 1601 || day < 1 || day > monthDays || hour > 23 || minute > 59 || second > 59 ||
        zoneM > 59)
        return false;
    // Seconds east of UTC, subtracted below: 12:00:00 +0200 has zone 7200 and becomes 10:00:00
    // UTC.
    int64_t zone = (zoneH * 60 + zoneM) * 60 * (text[21] == '-' ? -1 : 1);
    int64_t seconds = daysFromCivil(year, month, static_cast<unsigned>(day)) * 86400 + hour * 3600 +
                      minute * 60 + second - zone;
    int64_t ticks = seconds * 10000000;
    // The zone can push a date in 1601 back before the FILETIME epoch: 1601-01-01 00:00:00 +0100
    // is refused here.
    if (ticks < -static_cast<int64_t>(kFileTimeUnixEpoch))
        return false;
    *fileTime = static_cast<uint64_t>(static_cast<int64_t>(kFileTimeUnixEpoch) + ticks);
    return true;
}

void TellOwnExists(ImapSession* session, int32_t before, int32_t count, bool expungeAllowed) {
    FolderView* view = session->View;
    {
        std::lock_guard<std::mutex> guard(UpdatesLock);
        try {
            view->Pending.push_back(FolderUpdate{UpdateKind::Exists, 0, count, before});
            // Raised after push_back has succeeded, so a failed allocation leaves the counter and
            // the list in step. The lock is let go before the delivery below.
            ++view->PendingExists;
        } catch (const std::bad_alloc&) {
            // Told stays behind: the next scan's EXISTS catches the client up.
        }
    }
    DeliverPendingUpdates(session, expungeAllowed);
}

} // namespace foldergate
