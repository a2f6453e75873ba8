/*
 * folder_watch.h - change notifications for message folders: one inotify
 * instance and one watcher thread per process, and a watch per folder
 * directory that someone wants to hear about (the IMAP4 server's IDLE
 * sessions).
 *
 * Who includes it: Foldergate's sources and tests.
 *
 * What counts as a change: a message name ("*.msg", any case) that appears
 * (created, renamed in, or written and closed) or goes (deleted, renamed
 * out) in the directory itself, not in its subfolders; the directory being
 * removed or renamed; and a lost notification queue (every watch fires then).
 * A burst of events read at once fires each watch once.
 *
 * Threads: WatchFolder and CancelFolderWatch may be called from any thread.
 * Callbacks run on the watcher thread, one at a time; they should only note
 * the change and wake whoever waits for it. CancelFolderWatch waits for a
 * callback of that watch running at that moment, so it must not be called
 * while holding a lock that the callback takes; once it returns, the
 * callback never runs again.
 *
 * Errors: WatchFolder answers null with the last error set (the watcher
 * could not start, or the directory cannot be watched). Ownership: the
 * caller owns the FolderWatch and ends it with CancelFolderWatch, which
 * frees it.
 */
#ifndef MERVANE_FOLDERGATE_FOLDER_WATCH_H
#define MERVANE_FOLDERGATE_FOLDER_WATCH_H

#include <functional>
#include <string>

namespace foldergate {

struct FolderWatch;

// Watches the directory; onChange runs on the watcher thread at each change.
FolderWatch* WatchFolder(const std::string& directory, std::function<void()> onChange);
// Stops the watch and frees it; null is ignored.
void CancelFolderWatch(FolderWatch* watch);

} // namespace foldergate

#endif
