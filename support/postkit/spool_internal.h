// spool_internal.h - helpers shared by Postkit's spool sources (internal to
// Postkit): the directory lock's mutex name, header folding and the check of
// names that become file-name parts. Nothing here sets the last error unless
// it says so.
#ifndef MERVANE_POSTKIT_SPOOL_INTERNAL_H
#define MERVANE_POSTKIT_SPOOL_INTERNAL_H

#include <string>
#include <string_view>

namespace postkit {

// The mutex name that LockDir uses for a directory path.
std::string directoryLockName(const char* directory);

// Appends one folded header line to out: the name, then " <type>;" when type
// is not empty, then the value's items (runs of characters between blanks and
// commas; a comma right after an item stays with it; CR and LF count as
// blanks) each after one blank, or on a continuation line of indent blanks
// when the line would grow past width. Trailing commas and blanks go; the
// line ends with CRLF.
void foldHeader(std::string& out, std::string_view name, std::string_view type,
                std::string_view value, size_t width, size_t indent);

} // namespace postkit

#endif
