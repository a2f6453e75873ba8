/* The public headers compile as plain C, and the size-tagged records keep their tags. */
#include "membership_plugin.h"
#include "rosterhub.h"

_Static_assert(sizeof(MailingListServerInfo) == 12, "three 32-bit words");
_Static_assert(sizeof(MembershipPluginInfo) >= MEMBERSHIP_PLUGIN_INFO_SIZE, "nine fields");

int rosterhubHeaderCheck(void);

int rosterhubHeaderCheck(void) {
    MembershipPluginInfo info = {
        MEMBERSHIP_PLUGIN_INFO_SIZE, 2, MemberAccessEdit, 1, NULL, 1, 1000, 0, 0};
    MailingListServerInfo server = {0, MemberAccessShow, 1};
    return (int)(info.Size + server.MemberAccess + (DWORD)MailingListLimitReached);
}
