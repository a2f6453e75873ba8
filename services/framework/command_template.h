/*
 * command_template.h - configured command lines with values put in: a "%"
 * and a letter become that letter's value, quoted as one word for /bin/sh.
 *
 * Who includes it: the services that run configured commands (the receiver's
 * IncomingMailCmd, the delivery agent's filters, lists and dial-up scripts).
 * The values come from mail and from configuration, so every one is quoted:
 * no value can end its word or start another command.
 *
 * Errors: none. Threads: any; no state.
 */
#ifndef MERVANE_FRAMEWORK_COMMAND_TEMPLATE_H
#define MERVANE_FRAMEWORK_COMMAND_TEMPLATE_H

#include <initializer_list>
#include <string>
#include <string_view>

/* text as one word for /bin/sh: in single quotes, each "'" as '\''. */
std::string ShellQuote(std::string_view text);

/* A command-line template with "%" and a letter given a value replaced by
 * that value, ShellQuote'd; "%" before any other character keeps the
 * character ("%%" is "%"), and a "%" at the very end is dropped. */
struct CommandValue {
    char Letter;
    std::string_view Value;
};
std::string ExpandCommandTemplate(const char* command, std::initializer_list<CommandValue> values);

#endif
