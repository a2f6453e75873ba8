/*
 * command_ids.h - the console's command numbers (menu 128, context menu 159,
 * tool bar 128, accelerators). Every QAction carries its number as its
 * objectName.
 */
#ifndef MERVANE_ADMIN_HELMDESK_COMMAND_IDS_H
#define MERVANE_ADMIN_HELMDESK_COMMAND_IDS_H

namespace helmdesk::cmd {

inline constexpr unsigned kRegisterServer = 32777, kDeregisterServer = 32778, kNewDomain = 32781,
                          kRenameDomain = 32782, kDeleteDomain = 32783, kEditServerComment = 32844,
                          kDisconnect = 32851, kRefresh = 32852, kRefreshKey = 32856;
inline constexpr unsigned kNewMailboxFirst = 32801, kNewListFirst = 32820;
inline constexpr unsigned kLargeIcons = 32788, kSmallIcons = 32789, kDetails = 32790, kList = 32791,
                          kArrange = 32792;
inline constexpr unsigned kAbout = 57664, kExit = 57665, kHelpTopics = 57667, kHelp = 57670,
                          kHelpIndex = 57671, kToolBar = 59392, kStatusBar = 59393;

} // namespace helmdesk::cmd

#endif
