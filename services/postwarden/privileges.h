/*
 * privileges.h - what a logged-in session may do: the property-permission
 * table for ordinary users and domain administrators, the plug-ins a domain
 * administrator may create with, and the mail-list rights.
 *
 * Which values govern a domain: its own (DomainValue) when its
 * "UseSvrRemoteSecurity" is 0, else the server's (ServerValue); each is read
 * when asked, so a change made while the service runs applies to the next
 * command. Privilege 2 (server administrator) is never refused here.
 *
 * Who uses it: the management server's login steps and command sets, on the
 * session's strand.
 */
#ifndef MERVANE_POSTWARDEN_PRIVILEGES_H
#define MERVANE_POSTWARDEN_PRIVILEGES_H

#include <string>

#include "services/postwarden/session.h"

namespace postwarden {

// Whether a session of privilege, whose user's domain is domain, may set
// the property (or run the command NEW_PASSWORD). mailbox: the mailbox whose
// access key 6 governs an ordinary user's ForwardTo (may be NULL: refused).
bool PropertyPermitted(ServerHandle* server, DWORD privilege, const std::string& domain,
                       const std::string& name, MailboxHandle* mailbox);
// The same for the session's login, ForwardTo judged on its newest open mailbox.
bool CheckPropertyPermission(ManagementSession* session, const std::string& name);
// Whether a domain administrator may create in domain with plug-in number
// (mail lists when forRoster).
bool IsPluginAllowed(ManagementSession* session, const std::string& domain, DWORD plugin,
                     bool forRoster);
bool DomainAllowsNewDomainUser(ManagementSession* session, const std::string& domain);
// failedCall names the call that failed ("GetRosterProperty"), else stays.
bool IsRosterModerator(ManagementSession* session, MailingListHandle* list,
                       const char** failedCall);
bool IsRosterInUserDomain(ManagementSession* session, MailingListHandle* list,
                          const char** failedCall);

} // namespace postwarden

#endif
