// The service hooks of the SASL plug-ins' test programs, which play the SMTP receiver.
#include "services/framework/service_hooks.h"

const char* GetServiceName(void) {
    return "Intakegate";
}

const char* GetServiceDisplayName(void) {
    return "Mervane SASL Test Service";
}

const char* const CounterNameTable[] = {"Intakegate", nullptr};
const char* const CounterHelpTable[] = {"Mervane SASL Test Service", nullptr};
