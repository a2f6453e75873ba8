// shelf_internal.h - what Mailshelf's sources share (internal to Mailshelf):
// answering a text through a caller's buffer. Sets the last error only on
// failure.
#ifndef MERVANE_MAILSHELF_SHELF_INTERNAL_H
#define MERVANE_MAILSHELF_SHELF_INTERNAL_H

#include <cstring>
#include <string_view>

#include "platform/boundary.h"

namespace mailshelf {

// Copies text and its NUL into buffer under the buffer-and-length rule.
inline BOOL answerText(std::string_view text, char* buffer, DWORD* size) {
    if (size == nullptr)
        return mv::fail(ERROR_INVALID_PARAMETER);
    const DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        return mv::fail(ERROR_MORE_DATA);
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    *size = needed;
    return TRUE;
}

} // namespace mailshelf

#endif
