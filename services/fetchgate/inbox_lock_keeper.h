/*
 * inbox_lock_keeper.h - the POP3 server's INBOX directory locks, taken and
 * released on one thread.
 *
 * Why: LockDir's mutex belongs to the thread that takes it and is recursive
 * for that thread, while a session moves between worker threads. One keeper
 * thread holds every session's lock, never takes one INBOX twice (a second
 * session asking for a held INBOX waits like any other process), and polls
 * each waiting request with zero waits, so a busy INBOX delays nobody else.
 * Other processes meet the same LockDir mutex; one abandoned by a killed
 * process passes to the next holder.
 *
 * Who includes it: Fetchgate's sources. Threads: any thread may call; Lock
 * blocks its caller until the lock is taken or its time-out passes.
 */
#ifndef MERVANE_FETCHGATE_INBOX_LOCK_KEEPER_H
#define MERVANE_FETCHGATE_INBOX_LOCK_KEEPER_H

#include <string>

#include "platform/win32.h"

namespace fetchgate {

// TRUE when path is locked for the caller; FALSE with WAIT_TIMEOUT or the
// failing step's error in the last error.
BOOL LockInbox(const std::string& path, DWORD timeoutMs);
// Releases a lock taken by LockInbox (without waiting for it).
void UnlockInbox(const std::string& path);
// Ends the keeper thread, releasing what it holds.
void StopInboxLockKeeper();

} // namespace fetchgate

#endif
