/*
 * shell_command.h - the delivery agent's configured command lines (mailbox
 * agents, list command lines, directives, the dial-up link), run by the
 * framework's one runner (services/framework/command_runner.h): a shell in a
 * process group of its own, fed, drained and timed out.
 *
 * Who includes it: the sources of services/outbearer (lists included) and
 * their tests. Threads: any; a run blocks its caller until the command ends
 * or is killed.
 */
#ifndef MERVANE_OUTBEARER_SHELL_COMMAND_H
#define MERVANE_OUTBEARER_SHELL_COMMAND_H

#include "services/framework/command_runner.h"

#include <string>

namespace outbearer {

/* Command lines are built with ExpandCommandTemplate or CommandLineBuilder
 * (services/framework/command_template.h). */
using ::RunShellCommand;
using ::RunShellCommandSplit;
using ::RunShellCommandUntil;
using ::ShellResult;

/* A configured command line (a mailbox agent, a list's command line) run to
 * its end with the service's own output and error; false when the shell could
 * not be started, with the reason event 0xE1402309 gives in failure. */
bool RunCommandLineToEnd(const std::string& command, std::string* failure);

/* What the log says of a configured command whose template was refused: the
 * setting's name, the value's place and why (the expander's refusal), and
 * that nothing ran. */
std::string TemplateRefusalText(const char* setting, const std::string& refusal);

} // namespace outbearer

#endif
