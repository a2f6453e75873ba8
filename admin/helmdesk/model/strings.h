/*
 * strings.h - the console's string table: message texts by their numbers,
 * and the Win32-style formatting of "%1"/"%2" inserts.
 *
 * Who includes it: the console's model and widgets (no Qt, any thread).
 */
#ifndef MERVANE_ADMIN_HELMDESK_MODEL_STRINGS_H
#define MERVANE_ADMIN_HELMDESK_MODEL_STRINGS_H

#include <string>

namespace helmdesk {

// The text of a string id, "" for an id the table does not hold.
const char* ConsoleString(unsigned id);

// A command's prompt (the string of the command's number): the status-bar
// text before its line break and the tool tip after it (empty when none).
struct CommandPrompt {
    std::string status, tip;
};
CommandPrompt PromptOf(unsigned command);

// The string with "%1" and "%2" replaced by the inserts given (FormatMessage's
// positional inserts; "%%" stays a percent sign).
std::string FormatInserts(const std::string& text, const std::string* first = nullptr,
                          const std::string* second = nullptr);

// The application title every console box carries as caption (57344).
inline constexpr unsigned kIdsAppTitle = 57344;

} // namespace helmdesk

#endif
