// Foldergate's program entry: the framework's shell runs the IMAP4 service;
// "-control CODE" hands a user control code (130: the connection and lock
// dump, 131: the dump, then a restart) to the running service.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/error_text.h"
#include "platform/service.h"
#include "program_help.h"
#include "services/framework/help_option.h"
#include "services/framework/service_shell.h"

namespace {

constexpr DWORD kControlWaitMs = 30000;

int sendControl(const char* text) {
    char* end = nullptr;
    unsigned long code = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || code < 128 || code > 255) {
        std::fprintf(stderr, "Foldergate: %s is not a user control code (128-255)\n", text);
        return 2;
    }
    if (!MvServiceSendControl("Foldergate", static_cast<DWORD>(code), kControlWaitMs)) {
        DWORD error = GetLastError();
        const char* words = MvErrorText(error);
        std::fprintf(stderr, "Foldergate: control %lu not delivered: %s (%u)\n", code,
                     words != nullptr ? words : "error", static_cast<unsigned>(error));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (ServiceHelpAsked(argc, argv)) {
        std::fputs(mvhelp::kText, stdout);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "-control") == 0) {
        if (argc != 3) {
            std::fprintf(stderr, "usage: Foldergate -control CODE\n");
            return 2;
        }
        return sendControl(argv[2]);
    }
    return ServiceProgramExit(ServiceProgramMain(argc, argv));
}
