/*
 * plugins.h - loading a plug-in file from the installation's plug-in folder.
 *
 * Who includes it: any module that loads plug-ins (C or C++). A plug-in is
 * loaded by the absolute path "<plug-in folder>/<file name>" only, never
 * through the loader's search path, so a file elsewhere with the same name is
 * never picked up. The plug-in folder is MvGetPluginDir (platform/root.h).
 *
 * Threads: any thread. Errors: NULL with the last-error code. Ownership: the
 * caller owns the answered module; it looks entries up with dlsym and closes
 * it with dlclose.
 */
#ifndef MERVANE_PLATFORM_PLUGINS_H
#define MERVANE_PLATFORM_PLUGINS_H

#include "platform/win32.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Loads the named file of the plug-in folder with every symbol bound at once
 * and kept local to the module (RTLD_NOW | RTLD_LOCAL). The name must be one
 * safe path component (platform/names.h), else ERROR_INVALID_PARAMETER before
 * anything is touched; a missing plug-in folder, a missing file or one that
 * does not load give ERROR_MOD_NOT_FOUND. */
HMODULE MvLoadPlugin(const char* fileName);

#ifdef __cplusplus
}
#endif

#endif
