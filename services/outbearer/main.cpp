// The program entry of the delivery agent.
#include <cstdio>

#include "program_help.h"
#include "services/framework/help_option.h"

int OutbearerMain(int argc, char** argv);

int main(int argc, char** argv) {
    if (ServiceHelpAsked(argc, argv)) {
        std::fputs(mvhelp::kText, stdout);
        return 0;
    }
    return OutbearerMain(argc, argv);
}
