/*
 * manager_calls.h - counts the mailbox manager's mailbox walks and mailbox
 * opens that a store makes for its dialogs (tests only).
 *
 * The test program defines StartMailboxEnumeration and OpenMailbox itself
 * (manager_calls.cpp, built into it with its symbols exported), so a plug-in
 * it loads calls them first; each counts and hands on to Cofferhub's. The
 * by-domain-handle forms are left alone: Cofferhub's own calls of them would
 * count twice. Threads: any (the counts are atomic).
 */
#ifndef MERVANE_PLUGINS_MAILBOX_SHARED_TESTS_MANAGER_CALLS_H
#define MERVANE_PLUGINS_MAILBOX_SHARED_TESTS_MANAGER_CALLS_H

namespace storetest {

struct ManagerCalls {
    int walks; // mailbox enumerations started
    int opens; // mailboxes opened
};

// The counts since the last reset.
ManagerCalls CountedManagerCalls();
void ResetManagerCalls();

} // namespace storetest

#endif
