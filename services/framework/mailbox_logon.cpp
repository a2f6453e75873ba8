// Opening a mailbox for a login: RealMailbox redirections and the access key.
#include "services/framework/mailbox_logon.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "platform/ascii.h"
#include "platform/registry.h"

MailboxHandle* OpenMailboxFollowingReal(ServerHandle* server, const char* mailbox,
                                        const char* domain, const char* password, char* served,
                                        size_t servedSize) {
    std::string name = mailbox;
    for (int hop = 0;; ++hop) {
        MailboxHandle* handle =
            password != nullptr
                ? CreateOpenMailboxPsw(server, name.c_str(), domain, nullptr, password)
                : CreateOpenMailbox(server, name.c_str(), domain, nullptr);
        if (handle == nullptr)
            return nullptr;
        char real[65] = "";
        DWORD size = sizeof real;
        if (!GetMailboxProperty(handle, "RealMailbox", real, &size, nullptr) || real[0] == '\0' ||
            mv::ascii::equalsNoCase(real, name)) {
            std::snprintf(served, servedSize, "%s", name.c_str());
            return handle;
        }
        CloseMailbox(handle);
        // A loop of redirections ends in a failed login instead of holding a worker.
        if (hop == kRealMailboxHops) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        name = real;
    }
}

BOOL AdmitMailbox(ServerHandle* server, MailboxHandle* mailbox, int keyIndex) {
    char keys[MAILBOX_ACCESS_KEYS_SIZE] = "";
    if (!GetMailboxAccessKeys2(server, mailbox, keys, sizeof keys) || keys[keyIndex] != '1') {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // An access time a power loss may take back: no log sync for it.
    DWORD now = static_cast<DWORD>(time(nullptr));
    MvRegDeferSync();
    SetMailboxProperty(mailbox, REG_DWORD, "MbxLastAccClient", &now, sizeof now);
    MvRegEndDeferralUnsynced();
    return TRUE;
}
