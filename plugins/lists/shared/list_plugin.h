/*
 * list_plugin.h - the helpers the membership plug-ins (Rosterplug1 to
 * Rosterplug4) call themselves: the display name's string id, the server's
 * registry format, the list's settings key, the buffer-and-length answer
 * of a text and an enumeration's member kept for a bigger buffer. Their exported
 * entries are the skeleton's (list_entries.h).
 *
 * Who includes it: the C++ sources of the plug-ins under plugins/lists only.
 * Header-only, no state: any thread may call it. Errors: BOOL helpers answer
 * FALSE with the reason in the last-error code, LONG helpers the registry's
 * code. Ownership: a key handed out by createSettingsKey is the caller's to
 * close.
 */
#ifndef MERVANE_LIST_PLUGIN_H
#define MERVANE_LIST_PLUGIN_H

#ifndef __cplusplus
#error "plugins/lists/shared/list_plugin.h is for C++ sources only"
#endif

#include <cstring>
#include <optional>
#include <string>

#include "helmhub.h"
#include "membership_plugin.h"
#include "platform/boundary.h"

namespace listplugin {

// The display name's id in each plug-in's string table.
constexpr DWORD kNameStringId = 1;

// The server's RegistryFormatVersion, 0 when it cannot be read.
inline DWORD registryFormat(ServerHandle* server) {
    DWORD format = 0;
    DWORD size = sizeof format;
    if (server == nullptr ||
        !GetMailServerProperty(server, nullptr, "RegistryFormatVersion", &format, &size, nullptr))
        return 0;
    return format;
}

// Creates (or opens) the list key's settings subkey for writing.
inline LONG createSettingsKey(HKEY listKey, HKEY* settings) {
    return RegCreateKeyEx(listKey, MEMBERSHIP_SETTINGS_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                          settings, nullptr);
}

// Saves a list's settings: write(settings key) answers the registry's code.
// Saved, the configuration's changed flag is cleared; else FALSE with that
// code, or with the key's when it cannot be made.
template <typename Write> BOOL saveSettings(HKEY listKey, BOOL& changed, Write write) {
    mv::RegKey settings;
    LONG rc = createSettingsKey(listKey, settings.out());
    if (rc == ERROR_SUCCESS)
        rc = write(settings.get());
    settings.reset();
    if (rc != ERROR_SUCCESS)
        return mv::fail(static_cast<DWORD>(rc));
    changed = FALSE;
    return TRUE;
}

// Copies text with its NUL when *length bytes hold it; otherwise
// ERROR_MORE_DATA and nothing written. *length becomes the bytes written or
// needed.
inline BOOL answerText(const std::string& text, void* buffer, DWORD* length) {
    DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (*length < needed) {
        *length = needed;
        return mv::fail(ERROR_MORE_DATA);
    }
    std::memcpy(buffer, text.c_str(), needed);
    *length = needed;
    return TRUE;
}

// An enumeration's next member: one that did not fit the caller's buffer is
// kept and answered again at the next call, whatever comes after it.
class KeptMember {
  public:
    bool held() const { return kept_.has_value(); }
    // Answers the kept member (held() must be true).
    BOOL answerAgain(void* buffer, DWORD* length) {
        std::string member = *kept_;
        return answer(member, buffer, length);
    }
    BOOL answer(const std::string& member, void* buffer, DWORD* length) {
        if (!answerText(member, buffer, length)) {
            kept_ = member;
            return FALSE;
        }
        kept_.reset();
        return TRUE;
    }
    void reset() { kept_.reset(); }

  private:
    std::optional<std::string> kept_;
};

} // namespace listplugin

#endif
