/*
 * registry_remote.h - another machine's hive, reached over OpenSSH (private
 * to platform/; the link, the local copy and the change group are
 * registry_remote.cpp, registry_remote_copy.cpp and registry_remote_group.cpp).
 *
 * A link is one `MERVANE_SSH -o BatchMode=yes -- <machine> mvreg --serve`
 * child speaking the frames of registry_wire.h over its stdin and stdout. A
 * process keeps one link per machine, shared by every key opened through it
 * and closed with the last of them; calls on one link take turns. The ssh
 * command (default "ssh") is split on blanks; ssh's stderr is the process's.
 * A machine that cannot be reached, or does not greet rightly, is
 * ERROR_BAD_NETPATH. Every call waits at most MERVANE_REMOTE_TIMEOUT seconds
 * (default 30) for its whole answer; a link that fails, times out or answers
 * out of bounds is lost: its ssh is ended and the call answers
 * ERROR_UNEXP_NET_ERR. A lost link starts again on a later call (at once when
 * its far end closed, else a few seconds after a stall or a bad answer): keys
 * remember their path from the root and open again on the new session.
 *
 * A change group (begin to the outermost commit or rollback) is held here and
 * sent whole at its commit, keys named by path, so the other machine's hive
 * is never locked across the link and a link started again meanwhile loses
 * nothing; its writes answer success at once and a failure among them is the
 * commit's answer. Reads inside it see its changes: from its own writes, or
 * asked as if it were applied (in a transaction rolled back at once over
 * there); a key it makes is looked for first (outside any transaction).
 * Every read answered inside the group, from what is known here or asked,
 * goes with it and is tried again where it is applied: should one answer
 * otherwise there, nothing of the group is made and the commit answers
 * ERROR_TRANSACTIONAL_CONFLICT (mv::retryChange runs the change again). A
 * far end of an earlier version (3 and before) still serves: the group then
 * goes early when a read needs it and stays open there, and once that far
 * end has rolled it back (or the link is lost) every call fails at once
 * until the group's end, whose commit fails.
 *
 * An open is one request by the key's whole path and brings its values and
 * the names of its subkeys and siblings when few; later opens, queries, value
 * enumerations and key counts are answered from these while fresh (no key
 * made or deleted on the link since, and for MERVANE_REMOTE_CACHE_SECONDS,
 * default 3, from their arrival); a value written through the link updates
 * them. Closes are not waited for. Enumerations of subkeys fetch batches of
 * names; a subkey a batch names is opened without a request, and the first
 * read of one fetches the values of the batch's keys from it on in one
 * request (again after a stall): those of the names read so far, or all of
 * them for an enumeration of values. A group bigger than a frame goes in
 * parts that the far end applies only with the last. A far end offering more than a million
 * entries of a key, or a listing past ten time-outs, is cut off; bytes from
 * it between calls lose the link; its stderr reaches ours up to 64 KiB.
 */
#ifndef MERVANE_PLATFORM_REGISTRY_REMOTE_H
#define MERVANE_PLATFORM_REGISTRY_REMOTE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace mvremote {

struct Link;

// True when the name may be given to ssh as a host: letters, digits, "-",
// ".", "_", not beginning with "-", at most 253 characters.
bool validHostName(std::string_view name);
// The ssh command's words: MERVANE_SSH split on blanks, else "ssh".
std::vector<std::string> sshWords();
// The command line that runs `words` on the machine (leading backslashes
// dropped) through ssh, each word shell-quoted; false for a machine name
// that is no host name.
bool remoteCommandLine(const char* machine, const std::vector<std::string>& words,
                       std::vector<std::string>* argv);
// How long one call waits for the other machine: MERVANE_REMOTE_TIMEOUT
// seconds, else 30.
int callTimeoutMs();
// The machine's link, started when there is none, with one more user.
LONG connect(std::string_view machine, Link** out);
// One more user (a key opened through the link).
void retain(Link* link);
// One user fewer; the link ends with its last.
void release(Link* link);

LONG open(Link* link, uint32_t parent, std::string_view path, bool create, REGSAM access,
          uint32_t* handle, DWORD* disposition);
LONG close(Link* link, uint32_t handle);
LONG query(Link* link, uint32_t handle, std::string_view name, DWORD* type, std::string* data);
LONG set(Link* link, uint32_t handle, std::string_view name, DWORD type, std::string_view data);
LONG deleteValue(Link* link, uint32_t handle, std::string_view name);
LONG deleteKey(Link* link, uint32_t handle, std::string_view path, bool tree);
LONG enumKey(Link* link, uint32_t handle, DWORD index, std::string* name);
LONG enumValue(Link* link, uint32_t handle, DWORD index, std::string* name, DWORD* type,
               std::string* data);
// counts: subkeys, longest subkey name, values, longest value name, longest data.
LONG info(Link* link, uint32_t handle, DWORD counts[5]);
LONG keyName(Link* link, uint32_t handle, std::string* name);
// kBegin, kCommit or kRollback.
LONG transaction(Link* link, uint32_t handle, uint8_t op);
// Seals (or unseals) a secret with the other machine's key.
LONG seal(Link* link, bool sealing, std::string_view in, std::string* out);
// The other machine's root folder, mail-name line, host name and name servers
// (kMachineFacts); ERROR_NOT_SUPPORTED from a server that predates the request.
LONG machineFacts(Link* link, std::string facts[4]);
// kDestroyMailboxAside there; ERROR_NOT_SUPPORTED (with check) from a server
// that predates the request.
LONG destroyMailboxAside(Link* link, bool check, std::string_view domain, std::string_view name,
                         DWORD reason);

} // namespace mvremote

#endif
