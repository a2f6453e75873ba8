/* The public headers compile as plain C, and the size-tagged records keep their sizes. */
#include "cofferhub.h"
#include "mailbox_plugin.h"

/* Each record starts with its own size, taken from these constants, so a field added or widened
   without its constant stops the build here. */
_Static_assert(sizeof(PluginInitBlock) == PLUGIN_INIT_BLOCK_SIZE, "eight 32-bit words");
_Static_assert(sizeof(ServerInfoBlock) == SERVER_INFO_BLOCK_SIZE, "three 32-bit words");
/* Only a lower bound, since the record holds a pointer whose width and padding differ between
   platforms. */
_Static_assert(sizeof(MailboxPluginInfo) >= MAILBOX_PLUGIN_INFO_SIZE, "ten fields");

/* Declared before it is defined, so that builds which warn about missing prototypes stay quiet. */
int cofferhubHeaderCheck(void);

int cofferhubHeaderCheck(void) {
    PluginInitBlock block = {PLUGIN_INIT_BLOCK_SIZE,
                             MV_PLUGIN_INTERFACE_VERSION,
                             0,
                             MV_PLUGIN_INTERFACE_TAG,
                             0,
                             0,
                             0,
                             0};
    MailboxPluginInfo info = {MAILBOX_PLUGIN_INFO_SIZE, 0, 1, 1, 0, NULL, 1, 0, 0, 0};
    PluginStringEntry strings[] = {{1, "name"}, {0, NULL}};
    /* Reads a field of each record and one enumerator, so that the variables count as used and the
       names work in C expressions. */
    return (int)(block.Size + info.CanCreate + strings[0].Id + (DWORD)DeletionRemoveDirectory);
}
