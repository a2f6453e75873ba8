// The Term entry of the membership plug-ins that stop what their init entry started.
#include "plugins/lists/shared/list_entries.h"

extern "C" void TermMailingListPlugin(void) {
    if (listplugin::takeStart() && listplugin::membership::kTraits.Stop != nullptr)
        listplugin::membership::kTraits.Stop();
}
