// Pullpost's record of the recipients that already have a message left on
// the POP3 server.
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

// Of a record, what is read: far more than any mailbox's pending messages need.
constexpr off_t kMaxRecordBytes = 16 * 1024 * 1024;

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

void DeliveredRecord::load(const std::string& host, const std::string& user) {
    entries_.clear();
    changed_ = false;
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
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            break; // a cut last line is no entry
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t blank = line.find(' ');
        if (blank != std::string::npos && blank > 0 && blank + 1 < line.size())
            entries_[line.substr(0, blank)].insert(line.substr(blank + 1));
    }
}

const std::set<std::string>& DeliveredRecord::settled(const std::string& key) const {
    static const std::set<std::string> kNone;
    auto at = entries_.find(key);
    return at == entries_.end() ? kNone : at->second;
}

void DeliveredRecord::set(const std::string& key, const std::set<std::string>& addresses) {
    auto at = entries_.find(key);
    if (addresses.empty()) {
        if (at != entries_.end()) {
            entries_.erase(at);
            changed_ = true;
        }
        return;
    }
    if (at != entries_.end() && at->second == addresses)
        return;
    entries_[key] = addresses;
    changed_ = true;
}

bool DeliveredRecord::save() {
    if (!changed_ || path_.empty())
        return true;
    std::string text;
    for (const auto& [key, addresses] : entries_)
        for (const std::string& address : addresses)
            if (oneLine(address))
                text += key + ' ' + address + '\n';
    std::string folder = path_.substr(0, path_.rfind('/'));
    if (!MvMakeDirs(folder.c_str(), 0700))
        return false;
    if (text.empty()) {
        if (unlink(path_.c_str()) != 0 && errno != ENOENT) {
            SetLastErrorFromErrno();
            return false;
        }
        changed_ = false;
        return true;
    }
    if (!MvReplaceFile(path_.c_str(), nullptr, 0600, text.data(), text.size()))
        return false;
    changed_ = false;
    return true;
}

} // namespace pullpost
