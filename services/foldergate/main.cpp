// Foldergate's program entry: the framework's shell runs the IMAP4 service
// (its control codes 130 and 131 are handled by HandleUserControl).
#include "services/framework/service_shell.h"

int main(int argc, char** argv) {
    return ServiceProgramExit(ServiceProgramMain(argc, argv));
}
