// A manager's error text: kept per thread, answered by buffer and length.
#include <cstring>

#include "core/pluginhost/plugin_host.h"

namespace pluginhost {

// Holds one text that set replaces and get copies out, so a caller can ask for the size first and
// fetch the text second.
void ErrorText::set(const char* text) noexcept {
    try {
        if (text == nullptr)
            text_.clear();
        else
            text_ = text;
    } catch (...) {
        text_.clear();
    }
}

BOOL ErrorText::get(char* buffer, DWORD* size, bool emptyNeedsNoBuffer) const {
    if (size == nullptr)
        return FALSE;
    if (buffer != nullptr && *size > 0)
        buffer[0] = '\0';
    // The count includes the terminator: "abc" needs 4, so a size of 3 fails and reports 4, and no
    // text needs 1.
    DWORD needed = static_cast<DWORD>(text_.size()) + 1;
    bool noBuffer = buffer == nullptr && !(emptyNeedsNoBuffer && needed == 1);
    if (*size < needed || noBuffer) {
        *size = needed;
        return FALSE;
    }
    if (buffer != nullptr)
        std::memcpy(buffer, text_.c_str(), needed);
    *size = needed;
    return TRUE;
}

} // namespace pluginhost
