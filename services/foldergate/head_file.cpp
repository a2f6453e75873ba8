// A folder's header cache file: reading it whole, appending records, starting it over.
#include "services/foldergate/head_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace foldergate {

namespace {

constexpr size_t kCheckedBytes = 36; // the record's bytes before its check

// FNV-1a, with the running hash passed in, so data in two pieces hashes as if it lay in one. The
// cast to unsigned char keeps bytes above 127 from being sign-extended, and the product wraps
// modulo 2^32.
uint32_t fnv(uint32_t hash, const char* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        hash ^= static_cast<unsigned char>(bytes[i]);
        hash *= 16777619u;
    }
    return hash;
}

// Covers the record's fields, length included, and then the head. The check field itself lies just
// past kCheckedBytes and stays out of the sum.
uint32_t checkOf(const char* record, const char* head, size_t length) {
    return fnv(fnv(2166136261u, record, kCheckedBytes), head, length);
}

// One number for the whole timestamp: 2 s and 5 ns give 2000000005.
int64_t mtimeNs(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Heads vary in length, so a record can start at any offset; memcpy reads the value without
// needing alignment. Values are in the machine's own byte order.
template <typename T> T field(const char* record, size_t at) {
    T value;
    std::memcpy(&value, record + at, sizeof value);
    return value;
}

template <typename T> void putField(char* record, size_t at, T value) {
    std::memcpy(record + at, &value, sizeof value);
}

} // namespace

HeadFile::~HeadFile() {
    Close();
}

// Forgets what was read but leaves the append descriptor open; Close drops both.
void HeadFile::startOver() {
    bytes_.clear();
    heads_.clear();
    parsed_ = 0;
    records_ = 0;
    known_ = false;
}

void HeadFile::Close() {
    startOver();
    if (writeFd_ >= 0)
        close(writeFd_);
    writeFd_ = -1;
}

// Whether or not the unlink happens, all state is dropped here, so Find misses and the next
// successful open in Add may create a fresh file.
void HeadFile::remove(int dirFd) {
    struct stat st {};
    // Only the file that was read: another session may have started a new one.
    if (known_ && fstatat(dirFd, kHeadFileName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == device_ && st.st_ino == inode_)
        unlinkat(dirFd, kHeadFileName, 0);
    Close();
}

// Brings the memory copy up to date by reading only the bytes added since the last call. Add does
// not touch that copy, so a head it appends is found only after a later Refresh.
void HeadFile::Refresh(int dirFd, int32_t liveMessages) {
    writeRefused_ = false;
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a FIFO,
    // which the S_ISREG test then rejects.
    int fd = openat(dirFd, kHeadFileName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            close(fd);
        Close();
        return;
    }
    // The name now leads to another file; appending through the old descriptor would write records
    // that no reader opening the name would see.
    if (writeFd_ >= 0 && (st.st_dev != writeDevice_ || st.st_ino != writeInode_)) {
        close(writeFd_);
        writeFd_ = -1;
    }
    // Appends only make the file longer, so a different inode or a smaller size means the bytes
    // held no longer match it.
    if (!known_ || st.st_dev != device_ || st.st_ino != inode_ ||
        st.st_size < static_cast<off_t>(bytes_.size())) {
        startOver();
        known_ = true;
        device_ = st.st_dev;
        inode_ = st.st_ino;
    }
    if (st.st_size > kHeadFileMax) {
        close(fd);
        remove(dirFd);
        return;
    }
    bool bad = false;
    try {
        size_t have = bytes_.size();
        if (st.st_size > static_cast<off_t>(have)) {
            bytes_.resize(static_cast<size_t>(st.st_size));
            size_t done = have;
            while (done < bytes_.size()) {
                ssize_t n =
                    pread(fd, &bytes_[done], bytes_.size() - done, static_cast<off_t>(done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
            }
            // Drops the zero bytes that resize added but pread did not fill; the next Refresh goes
            // on reading from this end.
            bytes_.resize(done);
        }
        while (parsed_ + kHeadRecordBytes <= bytes_.size()) {
            const char* record = bytes_.data() + parsed_;
            auto length = field<uint32_t>(record, 32);
            if (field<uint32_t>(record, 0) != kHeadRecordMark || length > kHeadFileHeadMax) {
                bad = true;
                break;
            }
            // Cut short: a writer still at it, or one killed; a later record shows which.
            if (bytes_.size() - parsed_ - kHeadRecordBytes < length)
                break;
            const char* head = record + kHeadRecordBytes;
            // If a record was cut short and another was appended after it, its length reaches into
            // the newcomer's bytes, so the check fails and the whole file is dropped.
            if (field<uint32_t>(record, 36) != checkOf(record, head, length)) {
                bad = true;
                break;
            }
            // A later record for the same uid replaces the earlier one, while records_ counts
            // both. The offset is kept rather than a pointer because bytes_ may move when it
            // grows.
            heads_[field<uint32_t>(record, 4)] =
                Kept{field<uint64_t>(record, 8), field<int64_t>(record, 16),
                     field<int64_t>(record, 24), parsed_ + kHeadRecordBytes, length};
            ++records_;
            parsed_ += kHeadRecordBytes + length;
        }
    } catch (const std::bad_alloc&) {
        // Lack of memory says nothing against the file, so it stays on disk and only the memory
        // copy goes.
        close(fd);
        Close();
        return;
    }
    close(fd);
    size_t live = liveMessages > 0 ? static_cast<size_t>(liveMessages) : 0;
    // Expunged messages, or duplicates from sessions that scanned at once:
    // many, or enough to keep a full file from taking new headers.
    bool full =
        bytes_.size() + kHeadRecordBytes + kHeadFileHeadMax > static_cast<size_t>(kHeadFileMax);
    // With 100 live messages, more than 456 distinct uids is too many; with 100 uids, more than
    // 1424 records is.
    bool overgrown = heads_.size() > 2 * live + 256 || records_ > 4 * heads_.size() + 1024 ||
                     (full && records_ > heads_.size() + 256);
    if (bad || overgrown)
        remove(dirFd);
}

// A hit needs the same inode, size and modification time as when the head was stored. The view
// points into bytes_, so it must not be used after a Refresh or Close.
bool HeadFile::Find(uint32_t uid, const struct stat& file, std::string_view* head_r) const {
    auto at = heads_.find(uid);
    if (at == heads_.end())
        return false;
    const Kept& kept = at->second;
    if (kept.Inode != static_cast<uint64_t>(file.st_ino) || kept.Size != file.st_size ||
        kept.MtimeNs != mtimeNs(file))
        return false;
    *head_r = std::string_view(bytes_.data() + kept.Offset, kept.Length);
    return true;
}

void HeadFile::Add(int dirFd, uint32_t uid, const struct stat& file, std::string_view head) {
    // Refresh takes a longer length as damage and would remove the whole file.
    if (head.size() > kHeadFileHeadMax)
        return;
    if (writeFd_ < 0 && writeRefused_)
        return;
    if (writeFd_ < 0) {
        writeFd_ =
            openat(dirFd, kHeadFileName,
                   O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        struct stat st {};
        if (writeFd_ >= 0 && (fstat(writeFd_, &st) != 0 || !S_ISREG(st.st_mode))) {
            close(writeFd_);
            writeFd_ = -1;
        }
        if (writeFd_ < 0) {
            writeRefused_ = true; // not again this turn: the folder may not be writable
            return;
        }
        writeDevice_ = st.st_dev;
        writeInode_ = st.st_ino;
        writeBytes_ = st.st_size;
    }
    // A full file keeps what it has: the rest is read from the messages.
    if (writeBytes_ + static_cast<off_t>(kHeadRecordBytes + head.size()) > kHeadFileMax)
        return;
    std::string record;
    try {
        record.resize(kHeadRecordBytes + head.size());
    } catch (const std::bad_alloc&) {
        return;
    }
    char* r = record.data();
    putField<uint32_t>(r, 0, kHeadRecordMark);
    putField<uint32_t>(r, 4, uid);
    putField<uint64_t>(r, 8, static_cast<uint64_t>(file.st_ino));
    putField<int64_t>(r, 16, static_cast<int64_t>(file.st_size));
    putField<int64_t>(r, 24, mtimeNs(file));
    putField<uint32_t>(r, 32, static_cast<uint32_t>(head.size()));
    std::memcpy(r + kHeadRecordBytes, head.data(), head.size());
    // Must come after the other fields and the head are in place, since it is computed from them.
    putField<uint32_t>(r, 36, checkOf(r, r + kHeadRecordBytes, head.size()));
    // One write: appenders in other sessions never land inside this record.
    // A short one leaves a record cut short, which readers see as such.
    ssize_t n;
    do
        n = write(writeFd_, record.data(), record.size());
    while (n < 0 && errno == EINTR);
    if (n > 0)
        writeBytes_ += n;
}

} // namespace foldergate
