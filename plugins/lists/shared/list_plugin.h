/*
 * list_plugin.h - what the suite's membership plug-ins (Rosterplug1,
 * Rosterplug2, Rosterplug4) answer alike: the init handshake, the list's settings key and
 * the buffer-and-length answer of a text.
 *
 * The member-property checks hold the rule every plug-in of the suite keeps:
 * "FullName" is the one member property, a REG_SZ whose size counts its NUL.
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
#include <string>
#include <strings.h>

#include "membership_plugin.h"
#include "platform/boundary.h"

namespace listplugin {

// The display name's id in each plug-in's string table, and its configuration page.
constexpr DWORD kNameStringId = 1;
constexpr DWORD kConfigDialogId = 1000;

// A block this plug-in speaks: at least the known size and the interface's tag.
// A refused one is answered FALSE with no last error: the manager drops the
// plug-in on the result alone.
inline bool initBlockAccepted(const PluginInitBlock* block) {
    return block != nullptr && block->Size >= PLUGIN_INIT_BLOCK_SIZE &&
           block->InterfaceTag == MV_PLUGIN_INTERFACE_TAG;
}

// The plug-in's answer: the interface version and its ids.
inline void answerInitBlock(PluginInitBlock* block) {
    block->Version = MV_PLUGIN_INTERFACE_VERSION;
    block->NameStringId = kNameStringId;
    block->ConfigDialogId = kConfigDialogId;
    block->IconId = 0;
    block->Reserved = 0;
}

// Creates (or opens) the list key's settings subkey for writing.
inline LONG createSettingsKey(HKEY listKey, HKEY* settings) {
    return RegCreateKeyEx(listKey, MEMBERSHIP_SETTINGS_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                          settings, nullptr);
}

// A new list: its settings subkey, empty.
inline BOOL createSettings(HKEY listKey) {
    HKEY settings = nullptr;
    LONG rc = createSettingsKey(listKey, &settings);
    if (rc != ERROR_SUCCESS)
        return mv::fail(static_cast<DWORD>(rc));
    RegCloseKey(settings);
    return TRUE;
}

// A list going away: its settings subkey and all below it.
inline BOOL destroySettings(HKEY listKey) {
    LONG rc = RegDeleteTree(listKey, MEMBERSHIP_SETTINGS_KEY);
    return rc == ERROR_SUCCESS ? TRUE : mv::fail(static_cast<DWORD>(rc));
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

// The checks of PluginGetMemberProperty before any member is looked up:
// every argument given, address and name not empty (ERROR_INVALID_PARAMETER),
// and the name "FullName" in any case (ERROR_NOT_SUPPORTED).
inline BOOL memberPropertyReadable(const PluginList* list, const char* address, const char* name,
                                   const void* buffer, const DWORD* length) {
    if (list == nullptr || address == nullptr || name == nullptr || buffer == nullptr ||
        length == nullptr || address[0] == '\0' || name[0] == '\0')
        return mv::fail(ERROR_INVALID_PARAMETER);
    if (strcasecmp(name, "FullName") != 0)
        return mv::fail(ERROR_NOT_SUPPORTED);
    return TRUE;
}

// The checks of PluginSetMemberProperty before any member is looked up: as
// for reading, with a REG_SZ type (else ERROR_NOT_SUPPORTED) and data that is
// one string whose NUL is its last byte (else ERROR_INVALID_PARAMETER).
inline BOOL memberPropertyWritable(const PluginList* list, const char* address, DWORD type,
                                   const char* name, const void* data, DWORD size) {
    if (list == nullptr || address == nullptr || name == nullptr || data == nullptr ||
        address[0] == '\0' || name[0] == '\0')
        return mv::fail(ERROR_INVALID_PARAMETER);
    if (strcasecmp(name, "FullName") != 0 || type != REG_SZ)
        return mv::fail(ERROR_NOT_SUPPORTED);
    const char* text = static_cast<const char*>(data);
    if (size == 0 || strnlen(text, size) + 1 != size)
        return mv::fail(ERROR_INVALID_PARAMETER);
    return TRUE;
}

// PluginEditListConfig's answer: the configuration page needs the dialogs library.
inline LRESULT noConfigPage() {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
}

} // namespace listplugin

#endif
