// The test program's own mailbox walks and opens: counted, then handed on to
// Cofferhub's functions of the same name.
#include "plugins/mailbox/shared/tests/manager_calls.h"

#include <atomic>
#include <dlfcn.h>

#include "cofferhub.h"

namespace {

std::atomic<int> g_walks{0};
std::atomic<int> g_opens{0};

// Cofferhub's function of that name, behind the program's own.
template <typename Function> Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

namespace storetest {

ManagerCalls CountedManagerCalls() {
    return {g_walks.load(), g_opens.load()};
}

void ResetManagerCalls() {
    g_walks = 0;
    g_opens = 0;
}

} // namespace storetest

extern "C" {

MailboxEnumeration* StartMailboxEnumeration(ServerHandle* server, const char* domain) {
    ++g_walks;
    static const auto real = next<decltype(&StartMailboxEnumeration)>("StartMailboxEnumeration");
    return real(server, domain);
}

MailboxHandle* OpenMailbox(ServerHandle* server, const char* name, const char* domain) {
    ++g_opens;
    static const auto real = next<decltype(&OpenMailbox)>("OpenMailbox");
    return real(server, name, domain);
}

} // extern "C"
