/*
 * error_layout.h - the text of the suite's error boxes, without Qt: the
 * caller's prefix, then "\nError: <code>\n<description>\n", the code written
 * as "%u" up to 0xFFFF and as "0x%8.8X" above.
 *
 * Who includes it: mvgui, the dialogs' models and their tests (header-only,
 * no state, any thread). systemErrorText is the platform table's sentence
 * for a Win32 code, "" for 0 or a code the table does not know.
 */
#ifndef MERVANE_PLATFORM_GUI_ERROR_LAYOUT_H
#define MERVANE_PLATFORM_GUI_ERROR_LAYOUT_H

#include <cstdio>
#include <string>

#include "platform/error_text.h"

namespace mvgui {

inline std::string errorCodeText(DWORD code) {
    char text[16];
    std::snprintf(text, sizeof text, code > 0xFFFF ? "0x%8.8X" : "%u", static_cast<unsigned>(code));
    return text;
}

inline std::string systemErrorText(DWORD code) {
    const char* text = code != 0 ? MvErrorText(code) : nullptr;
    return text != nullptr ? text : "";
}

inline std::string errorBoxText(const std::string& prefix, DWORD code,
                                const std::string& description) {
    return prefix + "\nError: " + errorCodeText(code) + "\n" + description + "\n";
}

} // namespace mvgui

#endif
