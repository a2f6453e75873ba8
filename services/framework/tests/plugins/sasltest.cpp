// A SASL plug-in for the loader's tests: it authenticates nobody and notes
// each AuthPluginInit and AuthPluginTerm in "<root>/sasltest.log".
// Built as SasltestNoIdentifier without AuthGetIdentifier, and as
// SasltestOldVersion refusing interface version 2.
#include <cstdio>
#include <string>

#include "platform/root.h"
#include "sasl_plugin.h"

namespace {

void note(const std::string& line) {
    std::string path = std::string(MvGetRoot()) + "/sasltest.log";
    if (FILE* file = std::fopen(path.c_str(), "a")) {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
}

std::string g_mechanism;

} // namespace

extern "C" {

AuthPluginContext AuthPluginInit(DWORD version, DWORD* versionOut, const char* mechanism,
                                 const char* protocol) {
#ifdef SASLTEST_OLD_VERSION
    version = 1;
#endif
    if (version != AUTH_PLUGIN_VERSION) {
        SetLastError(ERROR_REVISION_MISMATCH);
        return 0;
    }
    *versionOut = AUTH_PLUGIN_VERSION;
    g_mechanism = mechanism;
    note("init " + g_mechanism + " " + protocol);
    return 7;
}

void AuthPluginTerm(AuthPluginContext context) {
    note("term " + g_mechanism + " " + std::to_string(context));
}

AuthResult AuthInit(ServerHandle*, AuthPluginContext, const char*, AuthSession** session,
                    const char**, DWORD*, BOOL) {
    *session = nullptr;
    return AuthResultServerProblem;
}

AuthResult AuthResponse(AuthSession*, char*, DWORD, const char**, DWORD*) {
    return AuthResultServerProblem;
}

#ifndef SASLTEST_NO_IDENTIFIER
BOOL AuthGetIdentifier(AuthSession*, char*, DWORD*) {
    return FALSE;
}
#endif

MailboxHandle* AuthGetMailbox(AuthSession*, char*, DWORD*, char*, DWORD*) {
    return nullptr;
}

void AuthClose(AuthSession*) {}

} // extern "C"
