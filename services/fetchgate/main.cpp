// Fetchgate's program entry: the framework's shell runs the POP3 service.
#include "program_help.h"
#include "services/framework/service_shell.h"

int main(int argc, char** argv) {
    if (mvhelp::PrintIfAsked(argc, argv))
        return 0;
    return ServiceProgramExit(ServiceProgramMain(argc, argv));
}
