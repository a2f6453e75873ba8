/*
 * sealed_password.h - a password a store keeps sealed (ScramblePassword) in
 * a REG_SZ value of the mailbox key, read back in the clear for the
 * mechanisms that need it (CRAM-MD5, APOP).
 *
 * Who includes it: the mailbox store plug-ins (C++ only).
 * Threads: any. Errors: FALSE with the registry's code when the value cannot
 * be read, ERROR_MORE_DATA when the buffer is short or the value is no sealed
 * form; a key-file failure keeps its own code. The clear text goes only to
 * the caller's buffer.
 */
#ifndef MERVANE_PLUGINS_MAILBOX_SHARED_SEALED_PASSWORD_H
#define MERVANE_PLUGINS_MAILBOX_SHARED_SEALED_PASSWORD_H

#include "platform/registry.h"

namespace mailboxplugin {

BOOL ReadSealedPassword(HKEY key, const char* value, char* buffer, DWORD size);

} // namespace mailboxplugin

#endif
