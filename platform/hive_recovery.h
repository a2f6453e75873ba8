/*
 * hive_recovery.h - what keeps a hive's files whole under running services
 * (private to platform/).
 *
 * A hive file (the hive or its runtime file) is opened with its write-ahead
 * log ("-wal") and the log's index ("-shm"). Operators lose, empty, move or
 * put those files back while services run (an older copy moved over the live
 * file, the folder synced back by rsync, a whole-root restore by tar); SQLite
 * would apply whatever log stands beside a file to it page by page, and
 * processes using two indexes of one log overwrite each other's commits.
 *
 * So the three files are made together, and "<file>-owner" names them (by
 * device, inode and birth time). A connection opens only the three the note
 * names, under a shared lock on the folder; anything else found there (files
 * put back, lost, emptied) is settled under the folder's exclusive lock:
 * taken over into a new file of its own, whole, with its own log when the log
 * came with it and never with the log of the file it replaced; made anew when
 * missing or emptied; set aside when SQLite finds it damaged (a runtime file,
 * checked on a private copy with its log) or when it is no regular file.
 * Every connection looks now and then whether the path still names the files
 * it opened, and moves to the new ones when not.
 *
 * Also here: the age mark of the keys older than a runtime file.
 */
#ifndef MERVANE_PLATFORM_HIVE_RECOVERY_H
#define MERVANE_PLATFORM_HIVE_RECOVERY_H

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/registry_store.h"
#include "platform/win32.h"

namespace mvreg {

// A hive's files are made, settled and taken over under an exclusive lock on
// their folder, and opened under a shared one: no process opens a file with
// a log that is not its own, and none sees one half made.
class FolderLock {
  public:
    ~FolderLock();
    // False with *error: ERROR_BUSY after deadline, or why the folder
    // cannot be opened.
    bool take(const std::string& dir, bool exclusive, ULONGLONG deadline, LONG* error);

  private:
    int fd_ = -1;
};

// A Win32 number for an open's errno.
LONG openError(int err);
// What stands at a hive's path now (following links, as SQLite does).
HiveFiles hiveFilesAt(const std::string& path);
// Readies the files at path for a connection: on return the folder's lock
// is held in folder (exclusive when they were just settled) and *files names
// the file, log and index to open.
// *made: a runtime file was made anew (its values are gone); *changed: the
// files were made or taken over (what processes keep of the old ones is no
// longer true).
bool readyFiles(const std::string& path, bool runtimeFile, FolderLock& folder, ULONGLONG deadline,
                HiveFiles* files, bool* made, bool* changed, LONG* error);
// Tells the operator (through the sink the process set, else the system log,
// else stderr where no log daemon runs).
void notice(const std::string& text);
// Sets a hive file aside when the path still names it (dev, ino), told to
// the operator as `why` ("damaged", "a FIFO"). A regular file is moved only
// when SQLite finds a private copy of it, with its log, damaged.
bool setAside(const std::string& path, dev_t dev, ino_t ino, const std::string& why, LONG* error);
// Whether a connection should give way to a new one: the path names other
// files than it opened, or a runtime file could only be opened for reading.
bool fileReplaced(Connection& c);
// Raises the runtime file's mark of the keys made before it took over.
LONG markKeysBefore(Connection& runtime, Connection& hive);

} // namespace mvreg

#endif
