// The service hooks of the folder store's test program, which plays Foldergate.
#include "services/framework/service_hooks.h"

const char* GetServiceName(void) {
    return "Foldergate";
}

const char* GetServiceDisplayName(void) {
    return "Mervane IMAP4 Server";
}

const char* const CounterNameTable[] = {"Foldergate", nullptr};
const char* const CounterHelpTable[] = {"Mervane IMAP4 Server", nullptr};
