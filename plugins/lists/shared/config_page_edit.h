/*
 * config_page_edit.h - what a membership plug-in's configuration page edits,
 * as its companion module (Rosterplug<n>ui) sees it: the plug-in's settings
 * by field name, read and set as text, with the choices a field offers.
 * The plug-in keeps the object (its ListMembershipConfig) and hands it to
 * the page at WM_INITDIALOG; a set that differs marks the configuration
 * changed. Secrets are never handed out: a secret field reads as "" and is
 * set only with a new value.
 *
 * Who includes it: the membership plug-ins and their companion modules
 * (C++ only). Threads: the console's.
 */
#ifndef MERVANE_PLUGINS_LISTS_SHARED_CONFIG_PAGE_EDIT_H
#define MERVANE_PLUGINS_LISTS_SHARED_CONFIG_PAGE_EDIT_H

#include <string>
#include <vector>

#include "platform/win32.h"

namespace listplugin {

class ConfigPageEdit {
  public:
    virtual std::string value(const char* field) const = 0;
    virtual void setValue(const char* field, const std::string& value) = 0;
    // The choices a field offers (groups, domains); empty for none.
    virtual std::vector<std::string> choices(const char* field) const = 0;
    virtual DWORD formatVersion() const = 0;

  protected:
    ~ConfigPageEdit() = default;
};

} // namespace listplugin

#endif
