// Postwarden's program entry: the framework's shell runs the management service.
#include "services/framework/service_shell.h"

int main(int argc, char** argv) {
    return ServiceProgramExit(ServiceProgramMain(argc, argv));
}
