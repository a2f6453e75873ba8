// The console's per-user settings: view styles, window placement, bar state.
#include "admin/helmdesk/model/settings.h"

#include <cstdio>

#include "core/regkey/registry_key.h"

namespace helmdesk {

namespace {

// The bars' state lives in a subkey of the settings key, under this one value. LoadSettings and
// SaveSettings must use the same pair.
constexpr const char* kBarSection = "Control";
constexpr const char* kBarValue = "State";

// Leaves style untouched when the value is missing, so the default already in it survives. The
// mask keeps the result within 0 to 3: a stored 6 is read as 2.
void readViewStyle(CRegistryKey& key, const char* name, unsigned& style) {
    DWORD value = 0;
    if (key.QueryDWORDValue(name, value))
        style = value & 3;
}

} // namespace

void ParseWindowPlacementText(const std::string& text, ConsoleSettings& settings) {
    // Numbers are scanned into a local copy, so a line that breaks off halfway never leaves a
    // half-filled placement in settings.
    WindowPlacement p;
    unsigned width = 0;
    int read = std::sscanf(text.c_str(), "%u %u %u %u %u %u %u %u %u %u %u", &p.flags,
                           &p.showCommand, &p.minX, &p.minY, &p.maxX, &p.maxY, &p.left, &p.top,
                           &p.right, &p.bottom, &width);
    // sscanf returns how many numbers it converted. Ten numbers, or a word among them, give less
    // than 11 and fall through to the reset below.
    if (read == 11) {
        p.valid = true;
        if (p.showCommand == 0)
            p.showCommand = kShowRestore;
        settings.placement = p;
        settings.leftPaneWidth = width != 0 ? width : kDefaultLeftPaneWidth;
        return;
    }
    settings.placement = WindowPlacement{};
    settings.leftPaneWidth = kDefaultLeftPaneWidth;
}

std::string WindowPlacementText(const ConsoleSettings& settings) {
    const WindowPlacement& p = settings.placement;
    // Eleven 32-bit numbers of at most 10 digits, 10 spaces and the terminator need 121 bytes, so
    // the line fits. The order must match the scan in ParseWindowPlacementText.
    char text[160];
    std::snprintf(text, sizeof text, "%u %u %u %u %u %u %u %u %u %u %u", p.flags, p.showCommand,
                  p.minX, p.minY, p.maxX, p.maxY, p.left, p.top, p.right, p.bottom,
                  settings.leftPaneWidth);
    return text;
}

void LoadSettings(ConsoleSettings& settings) {
    CRegistryKey key;
    if (!key.Create(HKEY_CURRENT_USER, kSettingsKey, KEY_ALL_ACCESS))
        return;
    readViewStyle(key, "ServicesIconView", settings.servicesView);
    readViewStyle(key, "MailboxesIconView", settings.mailboxesView);
    readViewStyle(key, "RostersIconView", settings.rostersView);
    std::string placement;
    if (key.QueryStringValue("WindowPlacement", placement))
        ParseWindowPlacementText(placement, settings);
    CRegistryKey bars;
    // Opened, not created: loading makes the settings key but no empty bar subkey.
    if (bars.Open(key, kBarSection, KEY_ALL_ACCESS)) {
        DWORD type = 0, size = 0;
        // The first query passes no buffer and only learns type and size; a value that is not
        // binary, or is empty, is ignored.
        if (RegQueryValueEx(bars.GetKey(), kBarValue, nullptr, &type, nullptr, &size) ==
                ERROR_SUCCESS &&
            type == REG_BINARY && size > 0) {
            std::string state(size, '\0');
            if (RegQueryValueEx(bars.GetKey(), kBarValue, nullptr, &type,
                                reinterpret_cast<LPBYTE>(state.data()), &size) == ERROR_SUCCESS) {
                // The second query reports the bytes really written, which may be fewer than first
                // announced. If it fails, barState keeps what it had.
                state.resize(size);
                settings.barState = state;
            }
        }
    }
}

namespace {

BOOL writeViewStyles(CRegistryKey& key, const ConsoleSettings& settings) {
    BOOL ok = key.SetDWORDValue("ServicesIconView", settings.servicesView);
    // The write stands before "&& ok" so that it runs even when an earlier one failed; the result
    // is TRUE only if all three succeeded.
    ok = key.SetDWORDValue("MailboxesIconView", settings.mailboxesView) && ok;
    return key.SetDWORDValue("RostersIconView", settings.rostersView) && ok;
}

} // namespace

BOOL SaveViewStyles(const ConsoleSettings& settings) {
    CRegistryKey key;
    return key.Create(HKEY_CURRENT_USER, kSettingsKey, KEY_ALL_ACCESS) &&
           writeViewStyles(key, settings);
}

BOOL SaveSettings(const ConsoleSettings& settings) {
    CRegistryKey key;
    if (!key.Create(HKEY_CURRENT_USER, kSettingsKey, KEY_ALL_ACCESS))
        return FALSE;
    BOOL ok = writeViewStyles(key, settings);
    ok = key.SetStringValue("WindowPlacement", WindowPlacementText(settings)) && ok;
    // An empty state is not written, so a bar state stored earlier stays in the registry.
    if (!settings.barState.empty()) {
        CRegistryKey bars;
        if (!bars.Create(key, kBarSection, KEY_ALL_ACCESS))
            return FALSE;
        LONG rc = RegSetValueEx(bars.GetKey(), kBarValue, 0, REG_BINARY,
                                reinterpret_cast<const BYTE*>(settings.barState.data()),
                                static_cast<DWORD>(settings.barState.size()));
        if (rc != ERROR_SUCCESS) {
            // RegSetValueEx returns its error code instead of setting the last error, which
            // callers of SaveSettings are told to read.
            SetLastError(static_cast<DWORD>(rc));
            return FALSE;
        }
    }
    return ok;
}

} // namespace helmdesk
