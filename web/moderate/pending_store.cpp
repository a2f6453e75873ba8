// The pending store: listing, header reading and the four decisions.
#include "web/moderate/pending_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "platform/names.h"
#include "platform/tree.h"
#include "postkit_spool.h"

namespace moderate {

namespace {

// The list server's writers wait 500 ms; a decision may wait longer.
constexpr int kListingLockMs = 500;
constexpr int kRejectLockMs = 5000;

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

bool hasExtension(std::string_view name, const char* extension) {
    size_t n = strlen(extension);
    return name.size() > n && strncasecmp(name.data() + name.size() - n, extension, n) == 0;
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

int openFolder(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The names in a folder, sorted.
std::vector<std::string> folderNames(const std::string& path) {
    std::vector<std::string> names;
    Fd folder(openFolder(path));
    if (folder.get() < 0)
        return names;
    DIR* listing = MvOpenFolderListing(folder.get());
    if (listing == nullptr)
        return names;
    while (dirent* e = readdir(listing))
        if (e->d_name[0] != '.')
            names.emplace_back(e->d_name);
    closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

struct FolderEntry {
    std::string name;
    ino_t inode;
    unsigned char type;
};

// A folder's entries with their inode and type, sorted by name.
std::vector<FolderEntry> folderEntries(int folder) {
    std::vector<FolderEntry> entries;
    DIR* listing = MvOpenFolderListing(folder);
    if (listing == nullptr)
        return entries;
    while (dirent* e = readdir(listing))
        if (e->d_name[0] != '.')
            entries.push_back({e->d_name, e->d_ino, e->d_type});
    closedir(listing);
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    return entries;
}

// What the last listing of each pending folder read of its postings, in name
// order with the inode each was read from. A posting is never written in
// place (it is published by rename, and a rewrite is a new file renamed over
// the old), so a name still naming the same inode still holds the same
// header: a listing then reads nothing of it, and a folder whose names and
// inodes are all as last listed gives that listing itself, shared, not a copy.
struct ListedFolder {
    PendingList entries;
    std::vector<ino_t> inodes; // of entries, in the same order
};

constexpr size_t kListedFolders = 256;
std::mutex listedLock;
std::unordered_map<std::string, std::shared_ptr<const ListedFolder>> listedFolders;

std::shared_ptr<const ListedFolder> lastListing(const std::string& folder) {
    std::lock_guard<std::mutex> hold(listedLock);
    auto it = listedFolders.find(folder);
    return it != listedFolders.end() ? it->second : nullptr;
}

void keepListing(const std::string& folder, std::shared_ptr<const ListedFolder> listed) {
    // What is replaced is freed after the lock is let go.
    std::unordered_map<std::string, std::shared_ptr<const ListedFolder>> dropped;
    std::lock_guard<std::mutex> hold(listedLock);
    if (listedFolders.size() >= kListedFolders && listedFolders.count(folder) == 0)
        dropped.swap(listedFolders);
    listedFolders[folder].swap(listed);
}

// The postings of a kept listing, sharing its ownership.
std::shared_ptr<const PendingList> entriesOf(std::shared_ptr<const ListedFolder> listed) {
    const PendingList* entries = &listed->entries;
    return std::shared_ptr<const PendingList>(std::move(listed), entries);
}

// 0 for a regular file directly in the folder, not a link; else
// ERROR_INVALID_NAME or the error of a missing one.
DWORD checkRegularFile(const std::string& folder, const std::string& name) {
    if (!IsPendingName(name))
        return ERROR_INVALID_NAME;
    struct stat st {};
    if (fstatat(AT_FDCWD, (folder + "/" + name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return SetLastErrorFromErrno();
    return S_ISREG(st.st_mode) ? 0 : ERROR_INVALID_NAME;
}

class DirLock {
  public:
    DirLock(const std::string& folder, int waitMs) : folder_(folder) {
        held_ = LockDir(folder_.c_str(), waitMs, &lock_) != FALSE;
    }
    ~DirLock() {
        if (held_)
            UnlockDir(folder_.c_str(), lock_);
    }
    DirLock(const DirLock&) = delete;
    DirLock& operator=(const DirLock&) = delete;
    bool held() const { return held_; }

  private:
    std::string folder_;
    HANDLE lock_ = nullptr;
    bool held_ = false;
};

// The file's header: read in pieces up to its blank line, the file's end or
// kMaxHeader bytes.
bool readHead(int fd, uint64_t size, std::string& text) {
    constexpr size_t kPiece = 8192;
    size_t want = static_cast<size_t>(std::min<uint64_t>(size, kMaxHeader));
    text.clear();
    while (text.size() < want) {
        size_t at = text.size();
        size_t piece = std::min(kPiece, want - at);
        text.resize(at + piece);
        ssize_t n = pread(fd, &text[at], piece, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) {
            text.resize(at);
            continue;
        }
        if (n < 0)
            return false;
        text.resize(at + static_cast<size_t>(n));
        if (n == 0)
            break;
        size_t from = at >= 2 ? at - 2 : 0;
        if (text.find("\n\n", from) != std::string::npos ||
            text.find("\n\r\n", from) != std::string::npos)
            break;
    }
    return true;
}

// The posting's line of a listing, its header read from the open file; false
// when it is no plain file or cannot be read.
bool readPosting(int folder, const std::string& name, PendingMessage& entry, ino_t& inode) {
    Fd fd(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    std::string text;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !readHead(fd.get(), static_cast<uint64_t>(st.st_size), text))
        return false;
    entry = PendingMessage{};
    entry.FileName = name;
    entry.Size = std::to_string(static_cast<int32_t>(static_cast<uint32_t>(st.st_size)));
    LineSource source(text);
    std::string field, value;
    bool from = false, subject = false, date = false;
    while (!(from && subject && date) && ReadHeaderField(source, field, value)) {
        if (strcasecmp(field.c_str(), "From") == 0) {
            entry.From = value;
            from = true;
        } else if (strcasecmp(field.c_str(), "Subject") == 0) {
            entry.Subject = value;
            subject = true;
        } else if (strcasecmp(field.c_str(), "Date") == 0) {
            entry.Date = value;
            date = true;
        }
    }
    inode = st.st_ino;
    return true;
}

std::string idOf(const std::string& name) {
    size_t dot = name.find('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// Reject step 3: the staged notice into incoming, message file first; a
// file already gone was published before.
DWORD publishNotice(const std::string& rejectFolder, const std::string& incomingFolder,
                    const std::string& id) {
    for (const char* extension : {".MSG", ".RCP"}) {
        std::string from = rejectFolder + "/" + id + extension;
        if (access(from.c_str(), F_OK) != 0)
            continue;
        if (!SpoolPublishFile(from.c_str(), (incomingFolder + "/" + id + extension).c_str()))
            return GetLastError();
        if (!SpoolSyncDirectory(incomingFolder.c_str()))
            return GetLastError();
    }
    return SpoolSyncDirectory(rejectFolder.c_str()) ? 0 : GetLastError();
}

// Reject step 4.
DWORD dropClaim(const std::string& rejectFolder, const std::string& id) {
    if (unlink((rejectFolder + "/" + id + ".MSF").c_str()) != 0 && errno != ENOENT)
        return SetLastErrorFromErrno();
    return SpoolSyncDirectory(rejectFolder.c_str()) ? 0 : GetLastError();
}

// With the lock held: finish claims, remove notices without one.
void finishRejectsLocked(const std::string& pendingDirectory, const std::string& incomingFolder) {
    std::string rejectFolder = pendingDirectory + "/" + kRejectFolder;
    std::vector<std::string> names = folderNames(rejectFolder);
    if (names.empty())
        return;
    std::set<std::string> claims;
    for (const std::string& n : names)
        if (hasExtension(n, ".MSF"))
            claims.insert(idOf(n));
    for (const std::string& id : claims)
        if (publishNotice(rejectFolder, incomingFolder, id) == 0)
            dropClaim(rejectFolder, id);
    bool removed = false;
    for (const std::string& n : names)
        if (claims.count(idOf(n)) == 0 && unlink((rejectFolder + "/" + n).c_str()) == 0)
            removed = true;
    if (removed)
        SpoolSyncDirectory(rejectFolder.c_str());
}

} // namespace

bool LineSource::readLine(std::string& line) {
    if (pos_ >= text_.size())
        return false;
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) {
        line.assign(text_.substr(pos_));
        pos_ = text_.size();
    } else {
        line.assign(text_.substr(pos_, end - pos_));
        pos_ = end + 1;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

bool ReadHeaderField(LineSource& source, std::string& name, std::string& value) {
    std::string line;
    if (!source.readLine(line) || line.empty())
        return false;
    if (isBlank(line[0]) || line.find(':') == std::string::npos) {
        // Not a field's first line: skip its continuation lines.
        do {
            if (!source.readLine(line) || line.empty())
                return false;
        } while (isBlank(line[0]));
        if (line.find(':') == std::string::npos)
            return false;
    }
    size_t colon = line.find(':');
    name = trim(std::string_view(line).substr(0, colon));
    value = trim(std::string_view(line).substr(colon + 1));
    size_t mark = source.tell();
    while (source.readLine(line)) {
        if (line.empty() || !isBlank(line[0])) {
            source.seek(mark);
            break;
        }
        value += trim(line);
        mark = source.tell();
    }
    return true;
}

bool WasDecided(const std::string& pendingDirectory, const std::string& name) {
    return IsPendingName(name) && ListPostingDecided(pendingDirectory.c_str(), name.c_str());
}

bool IsPendingName(std::string_view name) {
    std::string text(name);
    return text.size() == strlen(text.c_str()) && MvIsSafeComponent(text.c_str()) &&
           hasExtension(text, ".MSF");
}

int OpenPending(const std::string& pendingDirectory, const std::string& name) {
    if (!IsPendingName(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return -1;
    }
    int fd = open((pendingDirectory + "/" + name).c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP)
            SetLastError(ERROR_INVALID_NAME);
        else
            SetLastErrorFromErrno();
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        SetLastError(ERROR_INVALID_NAME);
        return -1;
    }
    return fd;
}

bool ReadPending(int fd, size_t limit, std::string& text) {
    text.clear();
    char buffer[16384];
    off_t at = 0;
    while (text.size() < limit) {
        size_t want = std::min(sizeof buffer, limit - text.size());
        ssize_t n = pread(fd, buffer, want, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            SetLastErrorFromErrno();
            return false;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    return true;
}

bool FinishRejects(const std::string& pendingDirectory, const std::string& incomingFolder) {
    // Nothing staged is the common case: then no lock is taken, so listings
    // do not queue behind one another.
    if (folderNames(pendingDirectory + "/" + kRejectFolder).empty())
        return true;
    DirLock lock(pendingDirectory, kListingLockMs);
    if (!lock.held())
        return false;
    finishRejectsLocked(pendingDirectory, incomingFolder);
    return true;
}

std::shared_ptr<const PendingList> ListPendingShared(const std::string& pendingDirectory,
                                                     const std::string& incomingFolder) {
    // A busy lock means a decision is running; its own listing tidies up.
    FinishRejects(pendingDirectory, incomingFolder);
    Fd folder(openFolder(pendingDirectory));
    if (folder.get() < 0)
        return std::make_shared<const PendingList>();
    std::vector<FolderEntry> names = folderEntries(folder.get());
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const FolderEntry& e) { return !IsPendingName(e.name); }),
                names.end());
    std::shared_ptr<const ListedFolder> before = lastListing(pendingDirectory);
    if (before && before->entries.size() == names.size()) {
        bool same = true;
        for (size_t i = 0; same && i < names.size(); ++i)
            same = names[i].type == DT_REG && names[i].inode == before->inodes[i] &&
                   names[i].name == before->entries[i].FileName;
        if (same)
            return entriesOf(std::move(before));
    }
    // Both in name order: what was listed before is found walking along.
    auto listed = std::make_shared<ListedFolder>();
    listed->entries.reserve(names.size());
    listed->inodes.reserve(names.size());
    size_t old = 0;
    for (const FolderEntry& e : names) {
        if (before) {
            const PendingList& was = before->entries;
            while (old < was.size() && was[old].FileName < e.name)
                ++old;
            if (e.type == DT_REG && old < was.size() && was[old].FileName == e.name &&
                before->inodes[old] == e.inode) {
                listed->entries.push_back(was[old]);
                listed->inodes.push_back(e.inode);
                continue;
            }
        }
        PendingMessage entry;
        ino_t inode = 0;
        // Gone meanwhile, a link or no plain file: not listed.
        if (!readPosting(folder.get(), e.name, entry, inode))
            continue;
        listed->entries.push_back(std::move(entry));
        listed->inodes.push_back(inode);
    }
    keepListing(pendingDirectory, listed);
    return entriesOf(std::move(listed));
}

std::vector<PendingMessage> ListPending(const std::string& pendingDirectory,
                                        const std::string& incomingFolder) {
    return *ListPendingShared(pendingDirectory, incomingFolder);
}

DWORD AcceptPending(const std::string& pendingDirectory, const std::string& listDirectory,
                    const std::string& name, const std::string& spoolFolder) {
    if (DWORD error = checkRegularFile(pendingDirectory, name))
        return error;
    if (!RecordListDecision(pendingDirectory.c_str(), name.c_str(), spoolFolder.c_str()))
        return GetLastError();
    if (!SpoolPublishFile((pendingDirectory + "/" + name).c_str(),
                          (listDirectory + "/" + name).c_str()))
        return GetLastError();
    if (!SpoolSyncDirectory(listDirectory.c_str()) || !SpoolSyncDirectory(pendingDirectory.c_str()))
        return GetLastError();
    return 0;
}

DWORD DiscardPending(const std::string& pendingDirectory, const std::string& name,
                     const std::string& spoolFolder) {
    if (DWORD error = checkRegularFile(pendingDirectory, name))
        return error;
    if (!RecordListDecision(pendingDirectory.c_str(), name.c_str(), spoolFolder.c_str()))
        return GetLastError();
    if (unlink((pendingDirectory + "/" + name).c_str()) != 0)
        return SetLastErrorFromErrno();
    return SpoolSyncDirectory(pendingDirectory.c_str()) ? 0 : GetLastError();
}

RejectResult RejectPending(const std::string& pendingDirectory, const std::string& incomingFolder,
                           const std::string& name, const RejectNotice& notice, DWORD& error) {
    error = 0;
    DirLock lock(pendingDirectory, kRejectLockMs);
    if (!lock.held()) {
        error = GetLastError();
        return RejectResult::NotOpened;
    }
    Fd posting(OpenPending(pendingDirectory, name));
    if (posting.get() < 0) {
        error = GetLastError();
        return RejectResult::NotOpened;
    }
    std::string spoolFolder = incomingFolder.substr(0, incomingFolder.rfind('/'));
    // No one to tell: the posting goes as a discarded one, no notice made.
    if (notice.To.find_first_not_of(" \t,") == std::string::npos) {
        error = DiscardPending(pendingDirectory, name, spoolFolder);
        if (error == 0)
            return RejectResult::Done;
        return error == ERROR_INVALID_NAME || error == ERROR_FILE_NOT_FOUND
                   ? RejectResult::NotOpened
                   : RejectResult::NotClaimed;
    }
    std::string rejectFolder = pendingDirectory + "/" + kRejectFolder;
    if (mkdir(rejectFolder.c_str(), 0700) == 0) {
        if (!SpoolSyncDirectory(pendingDirectory.c_str())) {
            error = GetLastError();
            return RejectResult::NotCreated;
        }
    } else if (errno != EEXIST) {
        error = SetLastErrorFromErrno();
        return RejectResult::NotCreated;
    }

    // 1. Stage the notice.
    NewMailMessageInfo info{};
    info.Size = NEW_MAIL_MESSAGE_INFO_SIZE;
    info.Flags = BodyFileStuffed | StuffedOutput;
    info.Directory = rejectFolder.c_str();
    info.To = notice.To.c_str();
    info.From = notice.From.c_str();
    info.ReturnPath = notice.From.c_str();
    info.Subject = notice.Subject.c_str();
    info.BodyText = notice.BodyText.c_str();
    info.BodyFile = posting.get();
    char* messagePath = nullptr;
    info.MessageFilePath = &messagePath;
    if (!CreateNewMailMessage(&info)) {
        error = GetLastError();
        return RejectResult::NotCreated;
    }
    std::string staged = messagePath;
    LocalFree(messagePath);
    std::string id = idOf(staged.substr(staged.rfind('/') + 1));
    auto unstage = [&] {
        for (const char* extension : {".MSG", ".RCP"})
            unlink((rejectFolder + "/" + id + extension).c_str());
        SpoolSyncDirectory(rejectFolder.c_str());
    };
    if (!SpoolSyncDirectory(rejectFolder.c_str())) {
        error = GetLastError();
        unstage();
        return RejectResult::NotCreated;
    }

    // 2. Claim the posting: from here on the notice goes out. The decision
    // is recorded first, so the list server never holds the posting again.
    bool claimed = false;
    if (DWORD missing = checkRegularFile(pendingDirectory, name))
        SetLastError(missing);
    else if (RecordListDecision(pendingDirectory.c_str(), name.c_str(), spoolFolder.c_str()))
        claimed = SpoolPublishFile((pendingDirectory + "/" + name).c_str(),
                                   (rejectFolder + "/" + id + ".MSF").c_str()) != FALSE;
    if (!claimed) {
        error = GetLastError();
        unstage();
        return RejectResult::NotClaimed;
    }
    if (!SpoolSyncDirectory(rejectFolder.c_str()) ||
        !SpoolSyncDirectory(pendingDirectory.c_str())) {
        // Claimed but not known durable: the next listing finishes it.
        error = GetLastError();
        return RejectResult::NotPublished;
    }

    // 3. Publish, 4. drop the claim.
    error = publishNotice(rejectFolder, incomingFolder, id);
    if (error == 0)
        error = dropClaim(rejectFolder, id);
    return error == 0 ? RejectResult::Done : RejectResult::NotPublished;
}

} // namespace moderate
