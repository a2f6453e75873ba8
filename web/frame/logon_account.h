/*
 * logon_account.h - the mailbox a typed log-on name stands for, and the
 * account key by which the log-on penalty and the session caps count it.
 *
 * A mailbox has many spellings: any letter case, a domain synonym or any name
 * a synonym mask matches, a bare name for the default domain. Counted as
 * typed, each spelling would be an account of its own with its own free
 * guesses and its own sessions. So the name is resolved the way the log-on
 * opens its mailbox (OpenDomain: the default domain, synonyms, masks) and
 * counted as the mailbox's local part in lower case (mailbox names compare
 * without regard to case), "@", the stored name of its domain in lower case.
 * A name whose domain resolves to none is counted in the same lower-case
 * form as typed, so spellings of nothing cost no more than any other
 * account the gate tracks within its bounds.
 *
 * The domain opened is handed on, so the log-on opens the mailbox through it
 * (OpenMailboxByDomainHandle) and looks nothing up twice.
 */
#ifndef MERVANE_WEB_FRAME_LOGON_ACCOUNT_H
#define MERVANE_WEB_FRAME_LOGON_ACCOUNT_H

#include <string>

#include "web/frame/owned_handles.h"

namespace webframe {

struct LogonName {
    size_t Addresses = 0; // addresses the text holds: only 1 can log on
    std::string Local;    // the first one's local part, as typed
    std::string Domain;   // its domain as typed ("" when none was)
    OwnedDomain Opened;   // the domain it resolves to; empty when none
    std::string Account;  // the key the penalty and the caps count
};

// text parsed as an address list and resolved (server may be NULL: nothing
// resolves). A text that is not one address is counted as itself.
LogonName ResolveLogonName(ServerHandle* server, const std::string& text);

} // namespace webframe

#endif
