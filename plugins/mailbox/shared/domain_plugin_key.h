/*
 * domain_plugin_key.h - where a store plug-in keeps its per-domain settings:
 * the key "<RegKeyName>\<pluginKey>" below the product key ("<pluginKey>"
 * itself for the default domain, whose RegKeyName is empty).
 *
 * Who includes it: the mailbox store plug-ins (C++ only).
 * Threads: any. Errors: false with the last error from the domain manager
 * when the domain cannot be opened or its key name read.
 */
#ifndef MERVANE_PLUGINS_MAILBOX_SHARED_DOMAIN_PLUGIN_KEY_H
#define MERVANE_PLUGINS_MAILBOX_SHARED_DOMAIN_PLUGIN_KEY_H

#include <string>

#include "helmhub.h"

namespace mailboxplugin {

bool GetDomainPluginKeyPath(ServerHandle* server, const char* domain, const char* pluginKey,
                            std::string& path);

} // namespace mailboxplugin

#endif
