/*
 * property_values.h - property values of mailboxes, lists and members as the
 * management protocol carries them, and the number texts of its arguments.
 *
 * On the wire a value of type 1 (REG_SZ) is one text, of type 4 (REG_DWORD)
 * one number text, of type 7 (REG_MULTI_SZ) a list of texts; a property
 * triple is a list (name, type, [value]). A literal counts as text wherever
 * a text is taken, so multi-line values can be written.
 *
 * Who uses it: the management server's property and member commands, on the
 * session's strand. Pure but for the store reads it is handed.
 */
#ifndef MERVANE_POSTWARDEN_PROPERTY_VALUES_H
#define MERVANE_POSTWARDEN_PROPERTY_VALUES_H

#include <functional>
#include <string>
#include <string_view>

#include "services/postwarden/reply.h"
#include "services/postwarden/tokenizer.h"

namespace postwarden {

// A number text of an argument (plug-in number, suspension flag): "0x" or
// "0X" and hex digits, or decimal digits; "" is 0. FALSE for any other
// character or a value over 32 bits.
bool ParseNumberText(std::string_view text, DWORD* out);

// A value to write: its name, type and the bytes handed to the store.
struct PropertyWrite {
    std::string Name;
    DWORD Type = 0;
    bool HasValue = false;
    std::string Data;
};

// Value bounds (bytes of a string without its NUL, of a multi-string with
// its NULs), by what a value is for; names compared without regard to case.
constexpr size_t kFullNameValueLimit = 128; // a person's name (the readers' size)
constexpr size_t kAddressValueLimit = 1024; // an address, with a display name
constexpr size_t kTextValueLimit = 65536;   // an auto-reply, a list's texts, patterns
constexpr size_t kSettingValueLimit = 4096; // any other: a command line, a subject, ...
size_t PropertyValueLimit(std::string_view name);

enum class ValueShape { Ok, BadShape, BadType, TooLong };

// The triple (name type [value]). withNul: a string is written with its NUL
// (the single form, where "" deletes the value). strictList: a multi-string
// with a non-text element is a bad shape (the plural form), else the texts
// before it count. A type 4 value must be a whole number (decimal, optionally
// negative, or "0x" hex) that fits 32 bits, else BadType. A value over
// PropertyValueLimit of its name is TooLong.
ValueShape ParsePropertyTriple(const Token& triple, bool withNul, bool strictList,
                               PropertyWrite* out);

// Reads a value with a growing buffer: 1,024 bytes, then the reported size
// plus 1,024 while the store answers ERROR_MORE_DATA. read(buffer, size,
// type) is the store call.
using ValueReader = std::function<BOOL(void* buffer, DWORD* size, DWORD* type)>;
bool ReadPropertyValue(const ValueReader& read, std::string* data, DWORD* type);

enum class NumberStyle { Decimal, HexWhenNegative };

// Adds the value as its type is sent: a quoted string, a number, a list of
// quoted strings. FALSE for another type (nothing added).
bool AddValueToken(ReplyList& list, DWORD type, const std::string& data, NumberStyle style);

} // namespace postwarden

#endif
