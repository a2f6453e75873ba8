// Configured command lines of the delivery agent run to their end.
#include "services/outbearer/shell_command.h"

#include <unistd.h>

#include "services/framework/command_template.h"

namespace outbearer {

// Waits for the command and puts its output on the service's own descriptors 1 and 2.
bool RunCommandLineToEnd(const std::string& command, std::string* failure) {
    ShellResult result;
    // Success returns before failure is touched, so the string keeps whatever the caller had in
    // it.
    if (RunShellCommandSplit(command, nullptr, STDOUT_FILENO, STDERR_FILENO, -1, &result))
        return true;
    *failure = ShellStartFailure(result.Error);
    return false;
}

// An empty refusal falls back to kCommandTemplateRefused.
std::string TemplateRefusalText(const char* setting, const std::string& refusal) {
    return std::string(setting) + " refused, " +
           (refusal.empty() ? std::string(kCommandTemplateRefused) : refusal) + "; nothing was run";
}

} // namespace outbearer
