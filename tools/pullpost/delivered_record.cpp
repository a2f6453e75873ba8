// Pullpost's record of the messages left on the POP3 server that were
// handed on already, whole or to some of their recipients.
#include "tools/pullpost/delivered_record.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "basekit.h"
#include "platform/fd_io.h"
#include "platform/root.h"

namespace pullpost {
namespace {

// Of a record, what is read: far more than 100,000 messages' entries need.
constexpr off_t kMaxRecordBytes = 64 * 1024 * 1024;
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

DeliveredRecord::~DeliveredRecord() {
    if (journal_ >= 0)
        close(journal_);
}

void DeliveredRecord::load(const std::string& host, const std::string& user) {
    entries_.clear();
    changed_ = cutLine_ = false;
    const char* root = MvGetRoot();
    if (root == nullptr || root[0] == '\0')
        return;
    // Named by a digest: the host and user are the caller's text, never a path.
    path_ = std::string(root) + "/pullpost/" + hexDigest(host + '\n' + user);
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    struct stat st;
    std::string text;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxRecordBytes) {
        text.resize(static_cast<size_t>(st.st_size));
        ssize_t n = pread(fd, text.data(), text.size(), 0);
        text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    close(fd);
    cutLine_ = !text.empty() && text.back() != '\n';
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            break; // a cut last line is no entry
        size_t blank = text.find(' ', pos);
        if (blank != std::string::npos && blank > pos && blank + 1 < end)
            entries_[text.substr(pos, blank - pos)].insert(text.substr(blank + 1, end - blank - 1));
        pos = end + 1;
    }
}

const std::set<std::string>& DeliveredRecord::settled(const std::string& key) const {
    static const std::set<std::string> kNone;
    auto at = entries_.find(key);
    return at == entries_.end() ? kNone : at->second;
}

bool DeliveredRecord::openJournal() {
    if (journal_ >= 0)
        return true;
    if (path_.empty())
        return false;
    std::string folder = path_.substr(0, path_.rfind('/'));
    if (!MvMakeDirs(folder.c_str(), 0700))
        return false;
    journal_ = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (journal_ < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool DeliveredRecord::add(const std::string& key, const std::set<std::string>& addresses) {
    std::set<std::string>& entry = entries_[key];
    std::string text;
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
    changed_ = cutLine_ = false;
    return true;
}

} // namespace pullpost
