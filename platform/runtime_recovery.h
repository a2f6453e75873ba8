/*
 * runtime_recovery.h - the runtime file's recovery (private to platform/).
 *
 * What keeps a runtime file (registry_store.h) whole when it is lost,
 * emptied, replaced or damaged under running services: the folder lock it is
 * made and opened under, the note naming the file its log files belong to,
 * the set-aside of a damaged file, the check that moves connections to the
 * file the path names now, and the age mark of the keys older than the file.
 */
#ifndef MERVANE_PLATFORM_RUNTIME_RECOVERY_H
#define MERVANE_PLATFORM_RUNTIME_RECOVERY_H

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/registry_store.h"
#include "platform/win32.h"

namespace mvreg {

// A runtime file is made, and its log files cleared, under an exclusive lock
// on its folder, and opened under a shared one: no process opens a new file
// with the log of the one it replaces, and none sees one half made.
class FolderLock {
  public:
    ~FolderLock();
    bool take(const std::string& dir, bool exclusive, ULONGLONG deadline);

  private:
    int fd_ = -1;
};

// A Win32 number for an open's errno.
LONG openError(int err);
// Whether a runtime file is missing or empty (made anew).
bool needsMaking(const std::string& path);
// Whether the log files belong to the file at path; a file with no note
// yet (made before notes were kept) is taken to own them.
enum class LogOwner { Belongs, Foreign, Unnoted };
LogOwner logOwner(const std::string& path);
// Makes a runtime file anew under the folder's exclusive lock (*made when
// this process did).
bool makeRuntimeFile(const std::string& path, const std::string& dir, FolderLock& folder,
                     ULONGLONG deadline, bool* made, LONG* error);
// Drops log files that belong to another file than the one at path.
bool dropForeignLog(const std::string& path, const std::string& dir, FolderLock& folder,
                    ULONGLONG deadline, LONG* error);
// Tells the operator (through the sink the process set, else syslog).
void notice(const std::string& text);
// Sets a hive file aside when the path still names it (dev, ino), told to
// the operator as `why` ("damaged", "a FIFO").
bool setAside(const std::string& path, dev_t dev, ino_t ino, const std::string& why, LONG* error);
// Whether a runtime file's connection should give way to a new one.
bool fileReplaced(Connection& c);
// Raises the runtime file's mark of the keys made before it took over.
LONG markKeysBefore(Connection& runtime, Connection& hive);

} // namespace mvreg

#endif
