/*
 * regtext.h - mvreg's text forms of keys and values (private to mvreg).
 *
 * The export format, one item per line ("#" lines and blank lines are
 * ignored; a trailing CR is dropped):
 *
 *   key HKLM\Software\Tellane\Mervane
 *   value "Name" TYPE DATA...
 *
 * A key line names the key from its hive's root (HKLM or HKCU); inside a key
 * name the bytes below 0x20, 0x7F and "%" are written as %HH. The value lines
 * after it belong to that key. A value name is quoted: \\ \" \n \r \t stand
 * for themselves, \xHH for any other byte below 0x20 or 0x7F; other bytes
 * are written as they are. "" is the key's default value. TYPE is sz,
 * expand_sz, multi_sz, dword or binary, or the type's number for any other.
 * DATA is, by type:
 *   sz, expand_sz  one quoted text (the stored bytes are the text and a NUL)
 *   multi_sz       zero or more quoted texts (each with a NUL, then a NUL)
 *   dword          the number in decimal (exactly 4 stored bytes)
 *   any type       hex:HH... the stored bytes exactly (binary always,
 *                  other types whenever their bytes have not the shape above)
 * So an export read back by import gives the same bytes, types and names.
 */
#ifndef MERVANE_TOOLS_MVREG_REGTEXT_H
#define MERVANE_TOOLS_MVREG_REGTEXT_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"

namespace regtext {

struct Value {
    std::string name;
    DWORD type = 0;
    std::string data; // the stored bytes
};

struct Key {
    std::string root;               // "HKLM" or "HKCU" as written
    std::vector<std::string> names; // decoded; none holds "\\"
    std::vector<Value> values;
};

enum class Root { None, Machine, User };
// HKLM / HKEY_LOCAL_MACHINE or HKCU / HKEY_CURRENT_USER, in any case.
Root rootOf(std::string_view name);

// "sz", "dword", ... or the type's number.
std::string typeName(DWORD type);
// The type for a name or number; nullopt when it is neither.
std::optional<DWORD> parseType(std::string_view text);

std::string quote(std::string_view bytes);
std::string hex(std::string_view bytes);
// Hex digits (either case, even count) to bytes; nullopt when malformed.
std::optional<std::string> unhex(std::string_view digits);
// A DWORD in decimal or 0x hex, nothing else; nullopt when malformed or too big.
std::optional<DWORD> parseNumber(std::string_view text);

// Key names for a key line (each name escaped, joined with "\").
std::string keyLine(const std::string& rootName, const std::vector<std::string>& names);
// The DATA part of a value line.
std::string valueData(DWORD type, std::string_view bytes);
std::string valueLine(const Value& v);

// The strings of well-formed multi-string bytes (each NUL-ended, then a NUL).
std::optional<std::vector<std::string>> splitMulti(std::string_view bytes);
std::string joinMulti(const std::vector<std::string>& strings);

// Reads a whole export; on a fault, nullopt with "line N: why" in *error.
std::optional<std::vector<Key>> parse(std::string_view text, std::string* error);

} // namespace regtext

#endif
