// Pullpost's record of the messages left on the POP3 server that were
// handed on already, whole or to some of their recipients.
#include "tools/pullpost/delivered_record.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "basekit.h"
#include "platform/ascii.h"
#include "platform/fd_io.h"
#include "platform/root.h"

namespace pullpost {
namespace {

// A record larger than this is said on stderr when it is written anew: far
// more than 100,000 messages' entries need.
constexpr off_t kMaxRecordBytes = 64 * 1024 * 1024;
// Of one line, what is kept: keys and addresses are far shorter.
constexpr size_t kMaxLine = 4096;
// Room set aside in the file at a time, ahead of the entries to come.
constexpr off_t kReserveBytes = 64 * 1024;
// Appended entries are synced at least this often while a run goes on (and
// always before its session ends): a sync per message would cost more than
// the message.
constexpr auto kSyncEvery = std::chrono::seconds(1);

std::string hexDigest(const std::string& text) {
    Md5Context context;
    Md5Init(&context);
    Md5Update(&context, text.data(), static_cast<DWORD>(text.size()));
    BYTE digest[16];
    Md5Final(digest, &context);
    std::string hex;
    for (BYTE b : digest) {
        hex += ValueToHexDigit(b >> 4);
        hex += ValueToHexDigit(b & 15);
    }
    return hex;
}

bool oneLine(const std::string& text) {
    return text.find_first_of("\r\n") == std::string::npos;
}

// Opens path without waiting on it (a FIFO would block the open for ever,
// the lock held) and refuses anything but a regular file; -1 with the last
// error set, errno ENOENT when there is none.
int openRegular(const std::string& path, int flags, mode_t mode = 0600) {
    int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return -1;
    }
    struct stat st {};
    bool statted = fstat(fd, &st) == 0;
    if (!statted || !S_ISREG(st.st_mode)) {
        int error = !statted ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        close(fd);
        errno = error;
        SetLastErrorFromErrno();
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace

bool usableUid(const std::string& uid) {
    if (uid.empty() || uid.size() > 70)
        return false;
    for (unsigned char c : uid)
        if (c < 0x21 || c > 0x7E)
            return false;
    return true;
}

std::string uidOfKey(const std::string& key) {
    if (key.rfind("md5:", 0) != 0)
        return "";
    size_t colon = key.find(':', 4); // the digest and rank hold none
    return colon == std::string::npos ? "" : key.substr(colon + 1);
}

std::string digestOfKey(const std::string& key) {
    if (key.rfind("md5:", 0) != 0)
        return "";
    return key.substr(4, key.find_first_of("#:", 4) - 4);
}

bool statusField(std::string_view name) {
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.remove_suffix(1);
    for (const char* field :
         {"Status", "X-Status", "X-UID", "X-IMAP", "X-IMAPbase", "X-Keywords", "Content-Length"})
        if (mv::ascii::equalsNoCase(name, field))
            return true;
    return false;
}

DeliveredRecord::~DeliveredRecord() {
    if (journal_ >= 0)
        close(journal_);
}

bool DeliveredRecord::readFile(const std::string& path, bool journal, Counts& counts) {
    int fd = openRegular(path, O_RDONLY);
    if (fd < 0)
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    struct stat st {};
    fstat(fd, &st);
    counts.found = true;
    counts.bytes += st.st_size;
    // Read whatever its size, in blocks: a record taken as empty would hand
    // every message on again. Lines said twice cost memory only once.
    std::string line;
    char block[65536];
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, block, sizeof block, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            SetLastErrorFromErrno();
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        at += n;
        for (ssize_t i = 0; i < n; ++i) {
            if (block[i] != '\n') {
                if (line.size() < kMaxLine)
                    line += block[i];
                continue;
            }
            ++counts.lines;
            size_t blank = line.find(' ');
            if (blank != std::string::npos && blank > 0 && blank + 1 < line.size()) {
                std::string key = line.substr(0, blank), item = line.substr(blank + 1);
                if (item == kGone)
                    entries_.erase(key); // passed to another key: what came before is void
                else
                    entries_[key].insert(item);
            }
            line.clear();
        }
    }
    close(fd);
    if (journal)
        cutLine_ = !line.empty(); // a cut last line is no entry
    return true;
}

bool DeliveredRecord::load(const std::string& mailbox, const std::vector<std::string>& legacy) {
    entries_.clear();
    changed_ = cutLine_ = false;
    notice_.clear();
    legacyPaths_.clear();
    const char* root = MvGetRoot();
    if (root == nullptr || root[0] == '\0')
        return true;
    // Named by a digest: the host and user are the caller's text, never a path.
    std::string folder = std::string(root) + "/pullpost/";
    path_ = folder + hexDigest(mailbox);
    Counts counts;
    if (!readFile(path_, true, counts)) {
        entries_.clear();
        return false;
    }
    // Older runs named the record by the -h text as given, or by its host
    // as written: what those hold is taken in, and they go once the record
    // was written whole.
    Counts legacyCounts;
    for (const std::string& name : legacy) {
        std::string legacyPath = folder + hexDigest(name);
        if (legacyPath == path_ ||
            std::find(legacyPaths_.begin(), legacyPaths_.end(), legacyPath) != legacyPaths_.end())
            continue;
        bool found = legacyCounts.found;
        legacyCounts.found = false;
        if (!readFile(legacyPath, false, legacyCounts)) {
            entries_.clear();
            return false;
        }
        if (legacyCounts.found) {
            legacyPaths_.push_back(legacyPath);
            changed_ = true;
        }
        legacyCounts.found = legacyCounts.found || found;
    }
    size_t lines = counts.lines + legacyCounts.lines;
    off_t bytes = counts.bytes + legacyCounts.bytes;
    size_t kept = 0;
    for (const auto& entry : entries_)
        kept += entry.second.size();
    // A record mostly of lines said twice (runs that took it for empty) is
    // written anew, only what it holds.
    if (lines > 2 * kept + 1024 || bytes > kMaxRecordBytes) {
        changed_ = true;
        if (bytes > kMaxRecordBytes)
            notice_ = "The record of the messages handed on, " + path_ + ", holds " +
                      std::to_string(static_cast<long long>(bytes)) + " bytes in " +
                      std::to_string(lines) + " lines for " + std::to_string(kept) +
                      " entries: it is written anew with these";
    }
    return true;
}

int lockMailbox(const std::string& mailbox, std::string& path, bool& busy) {
    busy = false;
    const char* root = MvGetRoot();
    if (root == nullptr || root[0] == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    std::string folder = std::string(root) + "/pullpost";
    path = folder + "/" + hexDigest(mailbox) + ".lock";
    if (!MvMakeDirs(folder.c_str(), 0700))
        return -1;
    int fd = openRegular(path, O_RDWR | O_CREAT);
    if (fd < 0)
        return -1;
    // Held until the process ends, however it ends: the kernel lets go of it.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        busy = errno == EWOULDBLOCK;
        SetLastErrorFromErrno();
        close(fd);
        return -1;
    }
    return fd;
}

const std::set<std::string>& DeliveredRecord::settled(const std::string& key) const {
    static const std::set<std::string> kNone;
    auto at = entries_.find(key);
    return at == entries_.end() ? kNone : at->second;
}

namespace {
// Whether an entry's item settles something: the whole message or an
// address (addresses are written quoted, never beginning with "<").
bool settles(const std::string& item) {
    return item == DeliveredRecord::kWhole || item.rfind('<', 0) != 0;
}
} // namespace

bool DeliveredRecord::holds(const std::string& key) const {
    const std::set<std::string>& items = settled(key);
    return std::any_of(items.begin(), items.end(), settles);
}

void DeliveredRecord::unmark(const std::string& key, const std::string& item) {
    auto at = entries_.find(key);
    if (at != entries_.end() && at->second.erase(item) != 0)
        changed_ = true; // the file is written anew without it
}

bool DeliveredRecord::setSize(const std::string& key, const std::string& size) {
    auto at = entries_.find(key);
    if (at == entries_.end() || hasSize(key, size))
        return true;
    for (auto item = at->second.begin(); item != at->second.end();) {
        if (item->rfind("<size=", 0) == 0) {
            item = at->second.erase(item);
            changed_ = true; // the file is written anew without it
        } else {
            ++item;
        }
    }
    return add(key, {sizeItem(size)});
}

bool DeliveredRecord::move(const std::string& from, const std::string& key) {
    std::set<std::string> items;
    for (const std::string& item : settled(from))
        if (settles(item))
            items.insert(item);
    // One write, the old entry voided first: a crash leaves it void, never
    // both (the old one could pass to another message), at worst neither.
    if (!add(key, items, from + ' ' + kGone + '\n'))
        return false;
    drop(from);
    return true;
}

bool DeliveredRecord::openJournal() {
    if (journal_ >= 0)
        return true;
    if (path_.empty())
        return false;
    std::string folder = path_.substr(0, path_.rfind('/'));
    if (!MvMakeDirs(folder.c_str(), 0700))
        return false;
    journal_ = openRegular(path_, O_WRONLY | O_APPEND | O_CREAT);
    struct stat st {};
    if (journal_ < 0 || fstat(journal_, &st) != 0) {
        if (journal_ >= 0) {
            SetLastErrorFromErrno();
            close(journal_);
        }
        journal_ = -1;
        return false;
    }
    end_ = reserved_ = st.st_size;
    return true;
}

bool DeliveredRecord::reserve(size_t bytes) {
    if (!openJournal())
        return false;
    off_t need = end_ + static_cast<off_t>(bytes) + 1; // and a cut line's end
    if (need <= reserved_ || !canReserve_)
        return true;
    off_t room = std::max<off_t>(need - end_, kReserveBytes);
    if (fallocate(journal_, FALLOC_FL_KEEP_SIZE, end_, room) == 0) {
        reserved_ = end_ + room;
        return true;
    }
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
        canReserve_ = false; // add says whether each entry went in
        return true;
    }
    SetLastErrorFromErrno();
    return false;
}

bool DeliveredRecord::add(const std::string& key, const std::set<std::string>& addresses,
                          std::string text) {
    std::set<std::string>& entry = entries_[key];
    for (const std::string& address : addresses)
        if (entry.insert(address).second && oneLine(address))
            text += key + ' ' + address + '\n';
    if (entry.empty())
        entries_.erase(key);
    if (text.empty())
        return true;
    if (!openJournal())
        return false;
    if (cutLine_)
        text.insert(0, 1, '\n'); // a crash cut the last line: it stays no entry
    if (!MvWriteAll(journal_, text.data(), text.size()))
        return false;
    end_ += static_cast<off_t>(text.size());
    cutLine_ = false;
    unsynced_ = true;
    if (std::chrono::steady_clock::now() - lastSync_ >= kSyncEvery)
        return sync();
    return true;
}

void DeliveredRecord::drop(const std::string& key) {
    if (entries_.erase(key) != 0)
        changed_ = true;
}

bool DeliveredRecord::sync() {
    if (!unsynced_ || journal_ < 0)
        return true;
    if (fdatasync(journal_) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    unsynced_ = false;
    lastSync_ = std::chrono::steady_clock::now();
    return true;
}

bool DeliveredRecord::save() {
    if (!changed_ || path_.empty())
        return sync();
    std::string text;
    for (const auto& [key, addresses] : entries_)
        for (const std::string& address : addresses)
            if (oneLine(address))
                text += key + ' ' + address + '\n';
    // The journal is replaced with the file: later entries go to the new one.
    if (journal_ >= 0)
        close(journal_);
    journal_ = -1;
    unsynced_ = false;
    std::string folder = path_.substr(0, path_.rfind('/'));
    if (!MvMakeDirs(folder.c_str(), 0700))
        return false;
    if (text.empty()) {
        if (unlink(path_.c_str()) != 0 && errno != ENOENT) {
            SetLastErrorFromErrno();
            return false;
        }
    } else if (!MvReplaceFile(path_.c_str(), nullptr, 0600, text.data(), text.size())) {
        return false;
    }
    // What older runs' records held is in this one now.
    for (const std::string& legacyPath : legacyPaths_)
        if (unlink(legacyPath.c_str()) != 0 && errno != ENOENT) {
            SetLastErrorFromErrno();
            return false;
        }
    legacyPaths_.clear();
    changed_ = cutLine_ = false;
    return true;
}

} // namespace pullpost
