// An SMTP hook library for the tests, built as hooka, hookb and hookc. It
// logs its calls to MV_TESTHOOK_LOG and, by MV_TESTHOOK_<name>_GREETING,
// _MESSAGE and _STOP (an event code), rewrites the greeting, refuses
// messages, or hides an event from the libraries after it.
#include "smtp_hook.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex lock;

void note(const std::string& line) {
    const char* path = std::getenv("MV_TESTHOOK_LOG");
    if (path == nullptr)
        return;
    std::lock_guard guard(lock);
    if (FILE* file = std::fopen(path, "a")) {
        std::fprintf(file, "%s %s\n", TESTHOOK_NAME, line.c_str());
        std::fclose(file);
    }
}

const char* setting(const char* what) {
    std::string name = std::string("MV_TESTHOOK_") + TESTHOOK_NAME + "_" + what;
    return std::getenv(name.c_str());
}

} // namespace

extern "C" {

int SmtpHookInit(ServerHandle*, DWORD version) {
    note("init");
    return version == 1;
}

void SmtpHookTerm(void) {}

uintptr_t SmtpHookOpenConnection(uintptr_t, ServerHandle*, uintptr_t, const char* local,
                                 const char* client) {
    note(std::string("open ") + client);
    return 1;
}

int SmtpHookConnectionEvent(uintptr_t, DWORD code, const char* text, char* reply, DWORD size) {
    note("event " + std::to_string(code) + " " + text);
    if (code == SMTP_HOOK_GREETING && setting("GREETING") != nullptr)
        std::snprintf(reply, size, "%s", setting("GREETING"));
    if (code == SMTP_HOOK_MESSAGE && setting("MESSAGE") != nullptr)
        std::snprintf(reply, size, "%s", setting("MESSAGE"));
    const char* stop = setting("STOP");
    return stop == nullptr || std::atoi(stop) != static_cast<int>(code);
}

int SmtpHookDataReceived(uintptr_t, const char*, DWORD count) {
    note("data " + std::to_string(count));
    return 1;
}

int SmtpHookMessageReceived(uintptr_t, MessageInfo* message, RecipientNode*, DataBlock*) {
    note(std::string("message ") + message->ReturnPath);
    return 1;
}

void SmtpHookCloseConnection(uintptr_t) {
    note("close");
}
}
