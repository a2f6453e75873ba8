/* The public header compiles as plain C. */
#include "helmhub.h"

/* Fills the header's structs from positional C initialisers and reads fields back, so a
   declaration C cannot accept stops the build. */
int helmhubHeaderCheck(void);

int helmhubHeaderCheck(void) {
    PropertyDef row = {"Name", REG_DWORD, NULL, {50}, PropertyCritical};
    AliasMappingNode node = {NULL, "alias", "target"};
    ManualRoute route = {NULL, "relay", 25, 0};
    ManualRouteMask mask = {NULL, "*", MANUAL_ROUTE_FORCE, &route};
    return (int)(row.DefaultValue.Number + (DWORD)node.Alias[0] + mask.Routes->Port);
}
