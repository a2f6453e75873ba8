// The empty marker functions that bound Radwarden's modules.
#include "radwarden.h"

// Expands each name into an exported C function with an empty body; C linkage keeps the name
// unmangled, and default visibility keeps it among the library's dynamic symbols even when other
// symbols are hidden.
#define RADWARDEN_MARKER(name)                                                                     \
    extern "C" __attribute__((visibility("default"))) void name(void) {}

RADWARDEN_MARKER(MySocket_start)
RADWARDEN_MARKER(MySocket_end)
RADWARDEN_MARKER(RadCPack_start)
RADWARDEN_MARKER(RadCPack_end)
RADWARDEN_MARKER(RadDict_start)
RADWARDEN_MARKER(RadDict_end)
RADWARDEN_MARKER(RadMd5_start)
RADWARDEN_MARKER(RadMd5_end)
RADWARDEN_MARKER(Radwarden_start)
RADWARDEN_MARKER(Radwarden_end)
RADWARDEN_MARKER(ExpFltr_start)
RADWARDEN_MARKER(ExpFltr_end)
RADWARDEN_MARKER(Logger_Start)
RADWARDEN_MARKER(Logger_End)
