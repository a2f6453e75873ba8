/*
 * root.h - where an installation lives: the root folder and what hangs off it.
 *
 * The root is MERVANE_ROOT, else /var/lib/mervane for root and
 * $XDG_DATA_HOME/mervane (~/.local/share/mervane) for other users. It holds
 * the registry hive ("registry/"), the run folder of named objects ("run/"),
 * the key files ("keys/") and the default spool, mailbox and log folders.
 * Plug-ins are found in the folder of the installed libraries, or in
 * MERVANE_PLUGIN_DIR (an absolute path) when that is set.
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

const char* MvGetRoot(void);
/* Replaces the root for this process (and for children: MERVANE_ROOT is set). */
BOOL MvSetRoot(const char* root);
/* "<root>/run", created mode 0700 when missing; NULL with the last error on failure. */
const char* MvGetRunDir(void);
/* The folder plug-ins are loaded from (absolute, no trailing "/"). */
const char* MvGetPluginDir(void);
/* Creates a folder and its missing parents with the given mode; TRUE when it exists. */
BOOL MvMakeDirs(const char* path, unsigned mode);

/* The process exit status for a 32-bit exit code: the code itself when 0-255,
 * else its row in the suite's one table (e.g. 0x20000002 -> 200), else 255. */
int MvExitStatus(DWORD code);

#ifdef __cplusplus
}
#endif

#endif
