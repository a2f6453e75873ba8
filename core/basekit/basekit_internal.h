/*
 * basekit_internal.h - helpers shared by Basekit's own sources (and its tests);
 * not for other modules.
 */
#ifndef MERVANE_BASEKIT_INTERNAL_H
#define MERVANE_BASEKIT_INTERNAL_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basekit.h"

namespace basekit {

// White space of the text routines: blank, tab, LF, VT, FF, CR (8-bit bytes
// above 127 are never white space).
inline bool isSpace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A GlobalAlloc'ed NUL-terminated copy, or nullptr when memory runs out.
char* globalCopy(std::string_view text);

// Plain base64 (RFC 2045 alphabet, padded, no line breaks) without the quirky
// capacity rules of the exported pair; decode is strict (nullopt when malformed).
std::string base64Encode(const void* data, size_t length);
std::optional<std::vector<unsigned char>> base64Decode(std::string_view text);

// The name servers of a resolv.conf text, in order.
std::vector<std::string> nameServersFrom(std::string_view resolvConf);

// "<install>/share/mervane/help/NNNN.htm" for the running program.
std::string helpPagePath(DWORD topic);

// The password key file of the current root.
std::string passwordKeyPath();

} // namespace basekit

#endif
