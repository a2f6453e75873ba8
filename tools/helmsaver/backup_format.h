/*
 * backup_format.h - the configuration backup's text form (private to
 * Helmsaver).
 *
 * A backup is a sequence of sections, one per saved key:
 *
 *   (empty line)
 *   [Software\Tellane\Mervane]
 *   (empty line)
 *   Name = "text"                 REG_SZ (the text and its NUL)
 *   Limit = 5                     REG_DWORD (exactly 4 bytes)
 *   List = "x" "y" ""             REG_MULTI_SZ (non-empty strings; "" "" "" for none)
 *   Blob = hex:0A1B               REG_BINARY, the bytes
 *   Odd = hex(2):41420000         any other type, or bytes without their
 *                                 type's shape, with the type number
 *    = "default"                  the key's unnamed value
 *   (subkey sections, named relative to the one around them)
 *   (empty line)
 *   [/Software\Tellane\Mervane]
 *
 * Lines end with CR LF; LF alone is read too. Bytes that would break a line
 * are written as %HH: "%" and control bytes everywhere, "/" "[" "]" and an
 * outer blank in key names, "\" "=" and blanks in value names (and a leading "["), the double
 * quote in strings. A reader that knows only the three typed forms skips the
 * hex lines (their text starts with neither a digit nor a quote), so older
 * readers still take the rest.
 *
 * parseBackup reads a whole file before anything is applied, so a damaged
 * file is refused with the line where the damage was found. Inside a section
 * every line is one the writer could have made: a value line of one of the
 * forms above (a decimal number of 32 bits and nothing after it; strings
 * closed, with only white space between them, no NUL in them, a list ended
 * by ""; a name without NUL), a subkey's opening line whose name passes
 * isKeyName, or the section's closing line with its own name. Text after a
 * bracket line's "]" is damage too.
 */
#ifndef MERVANE_TOOLS_HELMSAVER_BACKUP_FORMAT_H
#define MERVANE_TOOLS_HELMSAVER_BACKUP_FORMAT_H

#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"

namespace helmsaver {

// One value as stored: its name, type and exact bytes.
struct Value {
    std::string name;
    DWORD type = 0;
    std::string data;
};

struct KeyRecord {
    std::string name; // the full path at the top, else the subkey's own name
    std::vector<Value> values;
    std::vector<KeyRecord> subkeys;
};

// The section lines of one key, with its values and subkeys, recursively.
void writeSection(const KeyRecord& key, std::string& out);
// One value's line without its line end.
std::string valueLine(const Value& value);

// Whether name may be a subkey's name: one safe path component (not empty,
// no leading ".", no "/", "\" or control byte), since the names of domains,
// mailboxes and lists become folder names.
bool isKeyName(const std::string& name);

// The deepest subkey a backup holds, counted from a saved key (1): deeper
// ones are refused, as the registry's own limit has it, so that neither
// reading nor writing a section recurses without bound.
inline constexpr int kMaxDepth = 512;

enum class EscapeContext { KeyName, ValueName, Text };
std::string escape(std::string_view bytes, EscapeContext context);
std::string unescape(std::string_view text);
// Text from a file as a message may show it: control bytes as %HH, so none
// reaches the terminal as an escape sequence.
std::string shown(std::string_view text);

// Why parseBackup refused a file.
enum class Refusal {
    None,
    UnexpectedLine, // a top-level line that opens no section (what: the line, shown)
    UnexpectedKey,  // a top-level section of a key not in keys (what: its name, shown)
    BadSection,     // damage inside a section (what: the section's key path)
};

struct ParseResult {
    std::vector<KeyRecord> sections; // top-level names as in keys
    Refusal refusal = Refusal::None;
    DWORD error = 0;  // ERROR_INVALID_DATA, or ERROR_HANDLE_EOF for a cut file
    int line = 0;     // 1-based line of the damage
    std::string what; // as Refusal says
};

// Reads a whole backup; top-level sections must name one of keys (letter case
// ignored) and take its spelling.
ParseResult parseBackup(std::string_view file, const std::vector<std::string>& keys);

} // namespace helmsaver

#endif
