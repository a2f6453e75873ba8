/*
 * root.h - where an installation lives: the root folder and what hangs off it.
 *
 * The root is MERVANE_ROOT, else /var/lib/mervane for root and
 * $XDG_DATA_HOME/mervane (~/.local/share/mervane) for other users; a user
 * with none of the three has no root (never a shared folder). It holds
 * the registry hive ("registry/"), the run folder of named objects ("run/"),
 * the key files ("keys/") and the default spool, mailbox and log folders.
 * Plug-ins are found in the folder of the installed libraries, or in
 * MERVANE_PLUGIN_DIR (an absolute path) when that is set.
 *
 * A root, run folder or key file that another user (root aside) owns, or that
 * others may write, is refused with ERROR_ACCESS_DENIED and a line on stderr:
 * whoever can write it could plant a hive, named objects or a key.
 *
 * Threads: MvGetRoot and friends may be called from any thread; MvSetRoot is
 * for start-up (command-line --root) and tests, before other threads use it.
 * The strings returned stay valid until the next MvSetRoot.
 */
#ifndef MERVANE_PLATFORM_ROOT_H
#define MERVANE_PLATFORM_ROOT_H

#include "platform/win32.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The root folder; "" when there is none (see MvCheckRoot). */
const char* MvGetRoot(void);
/* TRUE when there is a root and, if it exists, only its owner (this user or
 * root) can change it; else FALSE with ERROR_PATH_NOT_FOUND (no root) or
 * ERROR_ACCESS_DENIED. */
BOOL MvCheckRoot(void);
/* TRUE when the folder (folder TRUE) or regular file at path, or open as fd
 * when fd >= 0, is owned by this user or root and writable by neither group
 * nor others; else FALSE with ERROR_ACCESS_DENIED and a line on stderr. */
BOOL MvCheckPrivate(const char* path, int fd, BOOL folder);
/* Replaces the root for this process (and for children: MERVANE_ROOT is set). */
BOOL MvSetRoot(const char* root);
/* "<root>/run", created mode 0700 when missing and checked as MvCheckRoot and
 * MvCheckPrivate do; NULL with the last error on failure. */
const char* MvGetRunDir(void);
/* The folder plug-ins are loaded from (absolute, no trailing "/"). */
const char* MvGetPluginDir(void);
/* Why the root holds no installation, creating nothing: NULL when the root
 * folder and its machine hive (registry/machine.db) exist, else the reason
 * ("the folder does not exist", ...), valid until the thread's next call. */
const char* MvMissingInstallation(void);
/* TRUE when the root's machine hive exists but this user may not read and
 * write it: another user's private root, which the checks above would take
 * for no installation at all. */
BOOL MvInstallationDenied(void);
/* Tells stderr "<tool>: no mail server in <root> (<where the root came
 * from>): <why>", the tools' one wording for a root that holds no server. */
void MvExplainNoServer(const char* tool, const char* why);
/* Creates a folder and its missing parents with the given mode; TRUE when it exists. */
BOOL MvMakeDirs(const char* path, unsigned mode);

/* The process exit status for a 32-bit exit code: the code itself when 0-255,
 * else its row in the suite's one table (e.g. 0x20000002 -> 200), else 255. */
int MvExitStatus(DWORD code);

#ifdef __cplusplus
}
#endif

#endif
