/*
 * tree.h - folder trees: making a folder with its parents, and clearing or
 * removing a tree without ever following a symbolic link.
 *
 * Who includes it: any module that makes or removes folders (spool, mailbox,
 * log and key folders, tests). Plain C; every call may be used from any
 * thread on folders no other thread is changing.
 *
 * Errors: FALSE with the Win32 code of the failing call in the last error.
 * A removal works relative to each parent's open descriptor, so a link met
 * inside is removed, not followed, and nothing outside the tree is touched.
 */
#ifndef MERVANE_PLATFORM_TREE_H
#define MERVANE_PLATFORM_TREE_H

#include "platform/win32.h"

#include <dirent.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Ways to clear a folder. */
#define MV_TREE_KEEP_DOT_NAMES 1u /* leave names beginning with "." alone */
#define MV_TREE_BEST_EFFORT 2u    /* go on past a failure (FALSE at the end) */

/* Removes what the open folder holds (64 levels deep at most). */
BOOL MvClearFolderAt(int folderFd, unsigned flags);
/* Removes the tree at path (a link or file there is removed itself). */
BOOL MvRemoveTree(const char* path, unsigned flags);

/* The entries of an open folder, read through a descriptor of their own (a
 * dup would share the folder's read position, and a second listing of it
 * would start at its end). NULL with errno set; closedir ends it. */
DIR* MvOpenFolderListing(int folderFd);

#ifdef __cplusplus
}
#endif

#endif
