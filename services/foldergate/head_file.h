/*
 * head_file.h - a folder's header cache file: the stored header of each
 * message, kept in one file per folder directory so that a SEARCH of header
 * text reads one file instead of opening each message and its ".stc".
 *
 * Who includes it: the selected folder's view (selected_folder.h) and
 * SEARCH; a session's thread under the folder's FolderLock, as for the
 * view's other members. Each view has its own reader; the file is shared
 * by every session and process that opens the folder.
 *
 * The file (kHeadFileName) is a cache and never the truth:
 *   - It only grows by whole records appended with one write() each
 *     (O_APPEND), so writers in many sessions and processes need no lock.
 *   - A record names the message it came from: UID, inode, size and
 *     nanosecond mtime of the message file. A reader uses a record only for
 *     a file whose stat has all four, so an expunged message, a file put
 *     under a reused name or a record of another folder is never believed.
 *   - Each record carries a check of its own bytes. A record cut short at
 *     the end (a writer killed mid-write, or one still writing) is read again
 *     at the next refresh; anything that does not parse or check (a record
 *     cut short before a later one, garbage, a foreign file) gets the file
 *     removed, and the next searches build a new one.
 *   - The file is removed too once it names many more messages than the
 *     folder holds (expunged ones), holds many duplicates (sessions that
 *     scanned at once), is full with duplicates, or passes kHeadFileMax.
 *     Writers stop short of that bound: a folder whose headers do not fit
 *     keeps the first ones on file and reads the rest from the messages.
 *   - Nothing ever truncates or rewrites it in place; removal is unlink, so
 *     a reader or writer holding the old file only reads or feeds a file
 *     nobody will read again.
 * Its name starts with a dot and ends ".stc": folder DELETE removes it with
 * the parse caches, the orphan sweep leaves it alone, no folder may be named
 * like it and the folder watcher does not take it for a message.
 *
 * Record layout (host byte order, a contract with every running process):
 *   u32 mark kHeadRecordMark | u32 UID | u64 inode | u64 size | i64 mtime ns |
 *   u32 header length | u32 FNV-1a of the 36 bytes before it and the header |
 *   the header bytes as stored (record 0's Start to BodyStart).
 *
 * Errors: none are returned; a file that cannot be read or written is no
 * cache, and callers read the message file as they would without one.
 */
#ifndef MERVANE_FOLDERGATE_HEAD_FILE_H
#define MERVANE_FOLDERGATE_HEAD_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>

namespace foldergate {

constexpr const char kHeadFileName[] = ".headers.stc";
constexpr uint32_t kHeadRecordMark = 0x3148564D; // "MVH1"
constexpr size_t kHeadRecordBytes = 40;
// A header longer than this is read from its message each time.
constexpr size_t kHeadFileHeadMax = 65536;
// A folder's file is read whole into each searching session: writers add
// nothing past this, and a file found longer is started over.
constexpr off_t kHeadFileMax = off_t{16} << 20;

class HeadFile {
  public:
    HeadFile() = default;
    HeadFile(const HeadFile&) = delete;
    HeadFile& operator=(const HeadFile&) = delete;
    ~HeadFile();

    // At a command turn's start: takes in what was appended since the last
    // one, or starts over when the file was replaced, removed or found bad.
    // liveMessages: the folder's message count (when to start the file over).
    void Refresh(int dirFd, int32_t liveMessages);
    // The header recorded for this UID from this very file (file: its stat),
    // valid until the next Refresh; false when there is none.
    bool Find(uint32_t uid, const struct stat& file, std::string_view* head_r) const;
    // Records the header just read from the file whose fstat is given.
    void Add(int dirFd, uint32_t uid, const struct stat& file, std::string_view head);
    // Lets the file go (the view closes).
    void Close();

  private:
    struct Kept {
        uint64_t Inode;
        int64_t Size;
        int64_t MtimeNs;
        size_t Offset; // in bytes_
        uint32_t Length;
    };
    void startOver();
    void remove(int dirFd);

    std::string bytes_; // the file as read so far
    size_t parsed_ = 0; // bytes_ up to here are whole records
    std::unordered_map<uint32_t, Kept> heads_;
    size_t records_ = 0;
    bool known_ = false; // device_/inode_ name the file read so far
    dev_t device_ = 0;
    ino_t inode_ = 0;
    int writeFd_ = -1; // kept open while it is still the file under the name
    dev_t writeDevice_ = 0;
    ino_t writeInode_ = 0;
    off_t writeBytes_ = 0;      // the file's size as this writer knows it
    bool writeRefused_ = false; // the file could not be opened this turn
};

} // namespace foldergate

#endif
