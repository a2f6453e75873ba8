// Placeholder until the hive lands: every call fails cleanly.
#include "platform/registry.h"

extern "C" void MvRegCloseHives(void) {}
