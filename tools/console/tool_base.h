/*
 * tool_base.h - the steps every console tool takes around its one operation.
 *
 * Who includes it: the suite's console tools (mailbox, alias, Redrive, and the
 * CCommandTool tools Roster and Realmtool through command_tool.h). A tool
 * prints through a MessageSink: its own numbered texts, in its own way of
 * showing an error (ConsoleMessages: the number and its text; CCommandTool:
 * the bare number). The steps here print only through the sink, with the ids
 * the tool passes in, so each tool keeps its own texts.
 *
 * - programName: argv[0] as typed, for the usage texts.
 * - openServer: OpenMailServer, the failure or "connected" text; for this
 *   machine, the root is first checked to hold a configuration, so a tool
 *   never creates a root (localInstallation, explainNoServer).
 * - startManager: a manager started at interface version 2, the failure or
 *   version-mismatch text, the manager stopped again on a mismatch.
 * - findRule / encodeValue / showProperty: a manager's property table, a
 *   command-line value turned into the bytes of a property by its type, and a
 *   read value shown by its type.
 * - splitAddress: Name[@Domain] as an address list's first entry.
 * - readPluginId: a store or membership plug-in number as typed.
 * - exitStatus: main's status for a 32-bit exit code.
 *
 * Errors come back as FALSE/NULL with the Win32 code in the out parameter or
 * the thread's last error, as each function says. Single-threaded tools only.
 */
#ifndef MERVANE_TOOLS_TOOL_BASE_H
#define MERVANE_TOOLS_TOOL_BASE_H

#include <string>
#include <vector>

#include "helmhub.h"
#include "platform/win32.h"
#include "realmhub.h"

namespace mvtools {

// Where the shared steps print: a tool's own texts by id.
class MessageSink {
  public:
    virtual ~MessageSink() = default;
    virtual void show(unsigned id, const char* insert1 = nullptr,
                      const char* insert2 = nullptr) const = 0;
    // id with insert 2 standing for code, as the tool shows errors.
    virtual void showError(unsigned id, const char* insert1, DWORD code) const = 0;
};

// argv[0] as typed; fallback when the vector has none.
const char* programName(int argc, char** argv, const char* fallback);

// The server named by machine ("" the local one, shown as "this machine").
// Failure: `failed` with the machine and the error, the error in *error_r,
// NULL; for the local server a line on stderr says which root was looked at
// and why it is no server. Success with a machine name: `connected` with it.
ServerHandle* openServer(const MessageSink& out, const std::string& machine, unsigned failed,
                         unsigned connected, DWORD* error_r);

// Whether this machine's root holds an installation's configuration, found
// without making anything (opening the hive of a missing root would create
// it). False with ERROR_SERVICE_DOES_NOT_EXIST (ERROR_PATH_NOT_FOUND when no
// root can be named) in *error_r and why on stderr, after the tool's name.
bool localInstallation(const char* tool, DWORD* error_r);

// Tells on stderr why this machine's root gave no server (error from
// OpenMailServer or localInstallation): the root and where it came from.
void explainNoServer(const char* tool, const std::string& why);

// Starts a manager with a ManagerInitBlock asking interface version 2. False
// after `failed` (machine, error; the error in *error_r) or, for another
// version, after `otherVersion`, term and ERROR_REVISION_MISMATCH in *error_r.
bool startManager(const MessageSink& out, BOOL (*init)(ManagerInitBlock*), void (*term)(),
                  unsigned failed, unsigned otherVersion, const std::string& machine,
                  ManagerInitBlock& block_r, DWORD* error_r);

// The row of a property table named name (case ignored); NULL when none.
const PropertyRule* findRule(const PropertyRule* rules, const std::string& name);

// How a REG_DWORD value is read from the command line.
enum class NumberRule {
    LeadingDigits, // strtol's reading: "12x" is 12, "abc" 0
    WholeNumber,   // only a whole decimal number from 0 to 0xFFFFFFFF
};

// The bytes of a property of type REG_SZ (the text, at most 32,766
// characters, and its NUL), REG_DWORD (4 bytes) or REG_MULTI_SZ (the text as
// one string and an empty one). False when the type is another or the number
// does not read under rule; data_r is then unchanged.
bool encodeValue(DWORD type, const std::string& value, NumberRule rule, std::string& data_r);

// The texts a read property is shown with: (name) when it was not set,
// (name, value) once per value, (name) for a type it cannot show.
struct PropertyTexts {
    unsigned notSet, value, unknownType;
};

// Shows the first size bytes of buffer (not empty), read as type, with texts.
void showProperty(const MessageSink& out, const PropertyTexts& texts, const std::string& name,
                  std::vector<char>& buffer, DWORD size, DWORD type);

// Name[@Domain] as an address list's first entry into local_r and domain_r
// ("" without a domain). An empty text sets nothing and is accepted; false
// when the text gives no entry.
bool splitAddress(const std::string& text, std::string& local_r, std::string& domain_r);

// A store or membership plug-in number as typed: text beginning with a digit
// whose decimal value is from 0 to kMaxPluginId; false otherwise.
constexpr long kMaxPluginId = 11;
bool readPluginId(const std::string& text, long& id_r);

// main's exit status for code (MvExitStatus). A failure's cause is also
// written on stderr after the tool's name, in words where the code has them
// ("tool: error N: words"; a full disk as "the disk is full"), and always for
// a code over 255, which the status cannot hold.
int exitStatus(const char* tool, DWORD code);

} // namespace mvtools

#endif
