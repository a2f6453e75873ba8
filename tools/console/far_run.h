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
 * Outcomes, each told in words:
 * - no ssh, no host name, or ssh told it never reached the far command
 *   (name not resolved, no connection, log-on refused): the tool's "cannot
 *   connect" text with 53;
 * - the tool cannot be run there (the far shell found none): 2;
 * - the link was lost or went silent before the far tool's end was told:
 *   59, and for a change that it may have been made there;
 * - otherwise "connected", the far output and the far status.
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
// names; an operand that reads "-machine" stays.
std::vector<std::string> farArguments(int argc, char** argv, const std::vector<int>& machineAt);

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
