/*
 * file_config_edit.h - what the text-file plug-in's configuration page edits:
 * the member file's setting of one list, handed by the plug-in to its
 * companion module (Rosterplug2ui) at the page's WM_INITDIALOG. The plug-in
 * keeps the object (its ListMembershipConfig); the page only reads it and
 * sets the file name.
 *
 * Who includes it: Rosterplug2 and Rosterplug2ui. Threads: the console's.
 */
#ifndef MERVANE_PLUGINS_LISTS_ROSTERPLUG2_FILE_CONFIG_EDIT_H
#define MERVANE_PLUGINS_LISTS_ROSTERPLUG2_FILE_CONFIG_EDIT_H

#include <string>

#include "platform/win32.h"

namespace rosterplug2 {

class FileConfigEdit {
  public:
    // The File setting (the list name and ".txt" when none is stored).
    virtual const std::string& file() const = 0;
    // Stores a new file name; the configuration counts as changed when it differs.
    virtual void setFile(const std::string& file) = 0;
    // The server's lists folder, the browser's first folder.
    virtual const std::string& listsDir() const = 0;
    // Only this machine's files can be chosen.
    virtual bool local() const = 0;
    virtual DWORD formatVersion() const = 0;

  protected:
    ~FileConfigEdit() = default;
};

} // namespace rosterplug2

#endif
