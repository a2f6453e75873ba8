/*
 * settings.h - the console's per-user settings under HKEY_CURRENT_USER
 * "Software\Tellane\Mervane": the three list panes' view styles, the main
 * window's placement with the tree pane's width (one line of eleven numbers)
 * and the bars' state.
 *
 * Read once at start and written once at exit; a missing or unreadable key
 * or value leaves the defaults. Who includes it: the console (no Qt).
 */
#ifndef MERVANE_ADMIN_HELMDESK_MODEL_SETTINGS_H
#define MERVANE_ADMIN_HELMDESK_MODEL_SETTINGS_H

#include <string>

#include "platform/win32.h"

namespace helmdesk {

inline constexpr const char* kSettingsKey = "Software\\Tellane\\Mervane";
inline constexpr unsigned kDefaultViewStyle = 3;
inline constexpr unsigned kDefaultLeftPaneWidth = 250;
inline constexpr unsigned kShowRestore = 9, kShowMaximized = 3, kShowNormal = 1, kShowMinimized = 2;

struct WindowPlacement {
    bool valid = false; // a placement was stored (the record's length set)
    unsigned flags = 0;
    unsigned showCommand = 0;
    unsigned minX = 0, minY = 0, maxX = 0, maxY = 0;
    unsigned left = 0, top = 0, right = 0, bottom = 0; // the normal rectangle
};

struct ConsoleSettings {
    unsigned servicesView = kDefaultViewStyle;
    unsigned mailboxesView = kDefaultViewStyle;
    unsigned rostersView = kDefaultViewStyle;
    WindowPlacement placement;
    unsigned leftPaneWidth = kDefaultLeftPaneWidth;
    std::string barState; // the bars' saved state; empty when none
};

// Reads the placement line into settings: eleven numbers make the placement
// valid (show command 0 becomes restore); fewer leave it invalid. A width of
// 0, or a short line, gives the default width.
void ParseWindowPlacementText(const std::string& text, ConsoleSettings& settings);
// The eleven numbers, coordinates as 32-bit unsigned ("-1" is 4294967295).
std::string WindowPlacementText(const ConsoleSettings& settings);

// Loads the settings over the defaults (the key is made when missing).
void LoadSettings(ConsoleSettings& settings);
// Writes the view styles, the placement line and the bar state; FALSE with
// the last error when the key cannot be made or a value not written.
BOOL SaveSettings(const ConsoleSettings& settings);
// Writes the three view styles alone: a style chosen is kept at once, so
// it outlives a console that ends without its exit.
BOOL SaveViewStyles(const ConsoleSettings& settings);

} // namespace helmdesk

#endif
