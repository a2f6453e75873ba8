/*
 * rights.h - what a logged-in session may do, decided in this one place:
 * the property-permission table for ordinary users and domain
 * administrators, the plug-ins a domain administrator may create with, which
 * domains, mailboxes and lists an administrator reaches, which properties
 * each privilege may write or read, and the mail-list rights. No command
 * handler tests a privilege by itself.
 *
 * The rules beyond the permission table:
 *  - below privilege 2 the table is an allow-list (a property without a
 *    row is refused); DontDeliver follows the ForwardTo row and
 *    ReplyOnlyIfToMe the EnableAutoReply row;
 *  - privilege 1 (domain administrator): only the mailboxes and lists of its
 *    own domain (a synonym counts as it), never a mailbox of privilege 2,
 *    and Privilege set only to 0, or 1 when the domain allows new domain
 *    users (a rule of its own, in place of a row);
 *  - the stored password forms (Password, Password1) are written only by
 *    who may set that mailbox's password with NEW_PASSWORD;
 *  - properties that make the server run commands or trust texts (a
 *    mailbox's Trusted and CommandLine, a list's Trusted, CommandLine,
 *    RequestCommandLine and HeaderScript) only privilege 2 writes;
 *  - password values (Password, Password1) only privilege 2 reads.
 *
 * Which values govern a domain: its own (DomainValue) when its
 * "UseSvrRemoteSecurity" is 0, else the server's (ServerValue); each is read
 * when asked, so a change made while the service runs applies to the next
 * command. Privilege 2 (server administrator) is never refused here.
 *
 * Who uses it: the management server's login steps and command sets, on the
 * session's strand.
 */
#ifndef MERVANE_POSTWARDEN_RIGHTS_H
#define MERVANE_POSTWARDEN_RIGHTS_H

#include <string>

#include "services/postwarden/property_values.h"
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

// Whether an administrator reaches the mailboxes and lists of a domain
// (normalised as NormaliseGivenDomain gives it).
bool MayAdministerDomain(ManagementSession* session, const std::string& domain);
// Whether an administrator may act on the mailbox name of domain (delete,
// suspend): its domain, and a domain administrator never on privilege 2.
// A mailbox that does not open is left to the command's own answer.
bool MayAdministerMailbox(ManagementSession* session, const std::string& name,
                          const std::string& domain);
// The same for a mailbox the command has open.
bool MayAdministerOpenMailbox(ManagementSession* session, MailboxHandle* mailbox);

// The login's standing, recorded when a login finishes; false when its
// mailbox does not open.
bool RecordStanding(ManagementSession* session);
// Whether a logged-in session may go on: its account's standing unchanged
// since the login (read again only when the hive changed, or every command
// for a store outside the hive).
bool StandingHolds(ManagementSession* session);

// After NEW_PASSWORD on mailbox: when it is the login's own, the session
// takes its new password as its standing (the account's other sessions end).
void KeepOwnPassword(ManagementSession* session, MailboxHandle* mailbox);

// Whether the session may write the property to the open mailbox.
// plural: an element of SET_MAILBOX_PROPERTIES, whose protected set is larger.
bool MaySetMailboxProperty(ManagementSession* session, MailboxHandle* mailbox,
                           const PropertyWrite& write, bool plural);
// NEW_PASSWORD on the open mailbox.
bool MaySetMailboxPassword(ManagementSession* session, MailboxHandle* mailbox);
// Whether NEW_PASSWORD may set the password without the current one (an
// administrator's, where the store cannot change it).
bool MaySetPasswordOutright(ManagementSession* session);
// Whether the session creates in domain with plug-in number: a domain
// administrator only with the plug-ins the domain's policy names.
bool MayCreateWithPlugin(ManagementSession* session, const std::string& domain, DWORD plugin,
                         bool forRoster);
// Whether the session reads the value of a mailbox or list property (a
// password reads as an empty text otherwise).
bool MayReadProperty(ManagementSession* session, const std::string& name);

// OPEN_ROSTER: privilege 2, a domain administrator's own list, or the
// list's moderator.
bool MayOpenRoster(ManagementSession* session, MailingListHandle* list);
// Whether the session may write the property to the open list.
bool MaySetRosterProperty(ManagementSession* session, MailingListHandle* list,
                          const PropertyWrite& write);
bool MaySetMemberProperty(ManagementSession* session);

} // namespace postwarden

#endif
