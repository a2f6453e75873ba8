// The service hooks of the framework's test program: a service named "Frametest" with six counters.
#include "services/framework/service_hooks.h"

// Gives the framework the service name, display name and counter texts that this test program runs
// under.
const char* GetServiceName(void) {
    return "Frametest";
}

const char* GetServiceDisplayName(void) {
    return "Mervane Framework Test Service";
}

// Entry 0 is the service itself, entries 1 to 6 its counters, and a null ends the list; the help
// table below has to keep the same order and length.
const char* const CounterNameTable[] = {"Frametest",   "Total A",   "Total B", "Active C",
                                        "Bytes D/Sec", "Delayed E", "Total F", nullptr};
const char* const CounterHelpTable[] = {"Mervane Framework Test Service",
                                        "Help A",
                                        "Help B",
                                        "Help C",
                                        "Help D",
                                        "Help E",
                                        "Help F",
                                        nullptr};
