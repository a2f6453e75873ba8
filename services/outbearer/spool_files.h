/*
 * spool_files.h - the delivery agent's small file helpers over the spool:
 * safe names, listings, existence and size, extensions, the no-replace copy,
 * and the error log entry every part of the agent writes.
 *
 * Who includes it: the sources of services/outbearer (lists included) and
 * their tests. Threads: any; nothing here keeps state.
 */
#ifndef MERVANE_OUTBEARER_SPOOL_FILES_H
#define MERVANE_OUTBEARER_SPOOL_FILES_H

#include <cstdint>
#include <string>
#include <vector>

#include "helmhub.h"
#include "mervane.h"

namespace outbearer {

/* ---- Spool helpers (spool_files.cpp) ----------------------------------- */
/* One safe file-name component: not empty, ".", "..", no "/", "\\", control
 * characters, no leading ".". */
bool IsSafeComponent(const std::string& name);
/* Names in directory whose extension matches ext ("RCP", any case). */
std::vector<std::string> ListFiles(const std::string& directory, const char* ext);
std::vector<std::string> ListSubdirectories(const std::string& directory);
bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);
/* -1 when the file cannot be read. */
int64_t FileSize(const std::string& path);
/* Replaces the extension of the last component ("x/B1.RCP" + "MSG"). */
std::string WithExtension(const std::string& path, const char* ext);
std::string BaseName(const std::string& path);
/* Whether the file name (a path when folder is AT_FDCWD) holds head, then
 * exactly the bytes of held: the copy an earlier delivery of the same
 * recipient file made. A different message filed under the same id is never
 * taken for it. */
bool IsCopyOf(int folder, const std::string& name, const std::string& held,
              const std::string& head = "");
/* Copies a file, never replacing a target (O_EXCL); synced. */
bool CopyFileNew(const std::string& from, const std::string& to);
/* Logs message id with inserts in the ERR log when the logging flag is set. */
void LogError(ServerHandle* server, const char* flag, DWORD messageId,
              const std::vector<std::string>& inserts);

} // namespace outbearer

#endif
