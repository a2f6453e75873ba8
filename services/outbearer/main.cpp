// The program entry of the delivery agent.
#include "program_help.h"

int OutbearerMain(int argc, char** argv);

int main(int argc, char** argv) {
    if (mvhelp::PrintIfAsked(argc, argv))
        return 0;
    return OutbearerMain(argc, argv);
}
