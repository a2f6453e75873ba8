/*
 * far_run.h - a console tool's command run on the machine it names.
 *
 * Who includes it: the console tools with "-machine" (mailbox, alias, Roster,
 * Realmtool). A command for another machine is the same tool run there once
 * over ssh (platform/remote_program.h), where it reads and changes that
 * machine's hive in one local transaction; here its output is shown and its
 * exit status becomes this run's. That costs one ssh start whatever the size
 * of what the command reads, and a change there is whole or not at all.
 *
 * The far shell marks on stderr when the tool starts and how it ended
 * (remote_program.h), so outcomes are told from what is known, each failure
 * of the run itself as "TOOL: error N: words" on stderr:
 * - no ssh, no host name, or ssh's own log shows it ended (or was ended)
 *   before it sent the command (name, connection, key exchange, host key,
 *   log-on, a bad option): nothing ran there; the tool's "cannot connect"
 *   text with 53;
 * - ssh ended in order with no start line: what ran there was not the line
 *   as sent (a ForceCommand, a login shell that is not a POSIX shell), and
 *   its status is not the tool's: 50, for a change that it may have been
 *   made;
 * - the tool cannot be run there (the far shell found none): 2;
 * - the far tool's end never came (the link lost or silent after the
 *   command was sent, or no start line with ssh's 255): 59, and for a change
 *   that it may have been made there;
 * - otherwise "connected", the far output and the far tool's own status as
 *   it is, of whatever version the far tool is; output after its end line
 *   (a log-on's wrapper) goes to stderr.
 * No secret goes as an argument: it is replaced by "-" and travels on the
 * far tool's standard input, sent only once the far shell's start line has
 * come, and in hex (with kHexSecretsOption first) where one line cannot
 * carry it as it is; a tool reading "-" whose input ends before a whole
 * line refuses (38), here or there.
 *
 * Single-threaded tools only.
 */
#ifndef MERVANE_TOOLS_FAR_RUN_H
#define MERVANE_TOOLS_FAR_RUN_H

#include <string>
#include <vector>

#include "tools/console/tool_base.h"

namespace mvtools {

// Whether a "-machine" name leads to another machine (the command then runs
// there); empty and this machine's own names do not.
bool isFarMachine(const std::string& machine);

// The command line as typed after the program name, without the "-machine"
// options the tool's parse took (their argv indexes in machineAt) and their
// names; an operand that reads "-machine" stays. The argument at secretAt
// (an argv index; none when negative) becomes "-": its text goes on the far
// tool's standard input instead.
std::vector<std::string> farArguments(int argc, char** argv, const std::vector<int>& machineAt,
                                      int secretAt = -1);

// The option that tells a far tool its secrets ("-") come on standard input
// in hex: sent only for a secret one line cannot carry (a line break, a last
// CR), so a far tool that predates it refuses the command line, changing
// nothing, rather than storing another text.
constexpr const char* kHexSecretsOption = "-hexsecrets";

// Whether a secret goes on the far tool's input as the line it is.
bool lineCarries(const std::string& secret);

// A secret's line for the far tool's input (without its line end): itself,
// or in hex.
std::string secretLine(const std::string& secret, bool hex);

// Reads a secret given as "-" from standard input: one whole line, in hex
// when asked. A line that never came whole (the input ended first) or bad
// hex is refused in words on stderr (error 38), and false: the caller then
// changes nothing.
bool readSecret(const char* tool, bool hex, std::string* secret);

struct FarTexts {
    unsigned connected;     // insert 1: the machine
    unsigned connectFailed; // insert 1: the machine, the error as the tool shows it
};

// Runs tool with args on machine and answers main's exit status. `changes`:
// whether the command may change something there (a lost answer then says
// it may have been made). `input` goes to the far tool's standard input: a
// secret it reads there ("-"), never one of its arguments, which every user
// of that machine can read.
int runOnMachine(const MessageSink& out, const FarTexts& texts, const char* tool,
                 const std::string& machine, const std::vector<std::string>& args, bool changes,
                 const std::string& input = {});

} // namespace mvtools

#endif
