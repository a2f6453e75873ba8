/*
 * structure_cache.h - the parsed structures of message files, shared by
 * every session of the process.
 *
 * Who includes it: the selected folder's parse ring (selected_folder.cpp)
 * and FETCH's short-copy path; any thread.
 *
 * A session's four-slot ring only helps it read one message twice; a
 * client walking a folder meets each message once, and would otherwise open,
 * stat and read its ".stc" file every time. Stored message files never
 * change in place, so a structure stays good while the file keeps its
 * device, inode, size and nanosecond mtime: those are the key, checked
 * against the caller's fstat of the open message. The ".stc" file stays the
 * cache other processes and restarts see; this one only saves its reads.
 *
 * With the structure goes the message's header as stored (when it fits one
 * window), so a FETCH of header fields, sizes and flags answers from memory
 * after one stat of the file, without opening it.
 *
 * Bounded: at most kSharedStructureBytes of records and strings in all; a
 * structure (with its header) bigger than one sixteenth of that is not kept.
 * Scan-resistant: a new entry starts on probation and is protected once used
 * again, and the protected ones (up to four fifths) go only after every
 * entry on probation. Once full, a newcomer replaces the entry that would go
 * first only if its file was looked up more often lately (counted by key,
 * halved now and then), so a walk over more messages than fit keeps a stable
 * part of the folder instead of replacing it all on every pass.
 */
#ifndef MERVANE_FOLDERGATE_STRUCTURE_CACHE_H
#define MERVANE_FOLDERGATE_STRUCTURE_CACHE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unordered_map>

#include "services/foldergate/message_structure.h"

namespace foldergate {

constexpr size_t kSharedStructureBytes = size_t{16} << 20;

struct SharedMessage {
    std::shared_ptr<const MessageStructure> Structure; // null: not kept
    // The stored bytes before the body (record 0's Start to BodyStart); null
    // when the header is longer than a window.
    std::shared_ptr<const std::string> Head;
};

// The message files of one folder directory a session has found in place,
// by UID, with the stat each had. Files are never changed in place, so
// while the directory keeps its change time (ctime: any create, unlink,
// rename or metadata change moves it, and nothing can set it back) each is
// still there as it was, and a response that needs only what the process
// keeps skips its stat. The change time is trusted only once it lies a
// second behind the clock, so a change within the same clock tick as the
// check still shows as a new time.
class CheckedFiles {
  public:
    // At a command's start: one stat of the directory. A directory changed
    // since (or changed too lately to tell) forgets every file.
    void Begin(int dirFd);
    // The stat noted for the UID under the directory as it is; false: none.
    bool Find(uint32_t uid, struct stat* file) const;
    // A file the caller has just found in place.
    void Note(uint32_t uid, const struct stat& file);

  private:
    struct Stamp {
        dev_t Device = 0;
        ino_t Inode = 0;
        int64_t ChangeNs = 0;
        bool operator==(const Stamp& other) const {
            return Device == other.Device && Inode == other.Inode && ChangeNs == other.ChangeNs;
        }
    };
    struct FileKey {
        dev_t Device;
        ino_t Inode;
        off_t Size;
        struct timespec Modified;
    };
    bool settled_ = false;
    Stamp stamp_;
    std::unordered_map<uint32_t, FileKey> files_;
};

// The memory a structure takes (its records and strings).
size_t StructureBytes(const MessageStructure& structure);

// What is kept for this file and UID (both null when nothing is).
SharedMessage FindSharedMessage(const struct stat& message, uint32_t uid);
// Keeps a structure parsed or read from this file, with its header when
// given (a later one replaces it).
void KeepSharedMessage(const struct stat& message, const SharedMessage& kept);
// Forgets everything: a copy found a file shorter than its structure.
void ForgetSharedStructures();

} // namespace foldergate

#endif
