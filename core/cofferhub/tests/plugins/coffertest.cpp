// A store plug-in for the manager's tests, steered by values in each mailbox key.
//
// TestOpenError (DWORD): PluginOpenMailbox fails with that code.
// TestRefuseDestroy (DWORD): PluginDestroyMailbox refuses with ERROR_ACCESS_DENIED.
// TestStoreKeys (REG_SZ): the access keys this store keeps ("XXXXXXXX" when missing).
// TestFailSet (DWORD): PluginSetMailboxProperty fails with ERROR_WRITE_FAULT.
// Names beginning with "auto" are accepted on first use; with a password, only
// "open-sesame" is. Names beginning with "refuse" are refused at creation.
// Built as CoffertestNoEntry without PluginValidMailboxPassword, and as
// CoffertestBadTag expecting another interface tag.
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "cofferhub.h"
#include "mailbox_plugin.h"
#include "platform/boundary.h"

// Handle that PluginOpenMailbox returns and the property and password calls take back. It holds
// just the registry key it was opened with, so each call reads the steering values afresh and a
// test can change them while the mailbox stays open. PluginCloseMailbox frees the struct and
// leaves the key alone.
struct PluginMailbox {
    HKEY Key;
};

// Next is the index of the name to hand out; PluginGetNextNewMailbox moves it on after a
// successful copy.
struct MailboxCreationContext {
    int Next;
};

namespace {

// A missing or unreadable value gives 0, so leaving a steering value out has the same effect as
// setting it to 0: the fault stays off.
DWORD readDword(HKEY key, const char* name) {
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) !=
        ERROR_SUCCESS)
        return 0;
    return value;
}

std::string readText(HKEY key, const char* name, const char* fallback) {
    char buffer[256] = "";
    // One byte less than the zeroed buffer, so text stored without its terminator still ends in a
    // zero. Text that does not fit makes the query fail and gives the fallback.
    DWORD size = sizeof buffer - 1;
    if (RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) !=
        ERROR_SUCCESS)
        return fallback;
    return buffer;
}

using mv::fail;

// Sets *size to the bytes needed, terminator included, on success and on failure alike. "XXXXXXXX"
// needs 9: a caller offering 8 gets ERROR_MORE_DATA, *size 9 and an untouched buffer.
BOOL answer(const std::string& text, void* buffer, DWORD* size) {
    if (*size < text.size() + 1) {
        *size = static_cast<DWORD>(text.size() + 1);
        return fail(ERROR_MORE_DATA);
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *size = static_cast<DWORD>(text.size() + 1);
    return TRUE;
}

} // namespace

extern "C" {

// A const array has internal linkage in C++ by default; this declaration makes the table visible
// outside the module.
extern const PluginStringEntry PluginStrings[];
// Id 7 must match the NameStringId set in InitMailboxPlugin.
const PluginStringEntry PluginStrings[] = {{7, "Test store"}, {0, nullptr}};

BOOL InitMailboxPlugin(PluginInitBlock* block) {
#ifdef COFFERTEST_WRONG_TAG
    // One off, so the check below refuses a host that passes the regular tag.
    const DWORD tag = MV_PLUGIN_INTERFACE_TAG + 1;
#else
    const DWORD tag = MV_PLUGIN_INTERFACE_TAG;
#endif
    // The null test comes first because the others read the block. The output fields are filled
    // after all checks, so a refused block comes back unchanged.
    if (block == nullptr || block->Size != PLUGIN_INIT_BLOCK_SIZE || block->RequestedVersion != 2 ||
        block->InterfaceTag != tag)
        return fail(ERROR_INVALID_PARAMETER);
    block->Version = 2;
    block->NameStringId = 7;
    block->ConfigDialogId = 0;
    block->IconId = 0;
    block->Reserved = 0;
    return TRUE;
}

BOOL TermMailboxPlugin(void) {
    return TRUE;
}

BOOL PluginCreateMailbox(ServerHandle*, const char* name, HKEY key, BOOL, const char*) {
    // A creator stopped half way: the test kills the process meanwhile.
    if (std::strncmp(name, "stall", 5) == 0) {
        // Flushed at once, since output to a pipe is buffered and a waiting test would not see the
        // word during the stall. The loop then sleeps 300 times 0.1 s, about 30 seconds, before
        // creation goes on as usual.
        std::printf("stalled\n");
        std::fflush(stdout);
        for (int i = 0; i < 300; ++i)
            usleep(100000);
    }
    if (std::strncmp(name, "refuse", 6) == 0) {
        // The error text goes first and the code last, so ERROR_ACCESS_DENIED is the error that
        // remains.
        SetMailboxManagerErrorString("test store: creation refused");
        return fail(ERROR_ACCESS_DENIED);
    }
    return key != nullptr;
}

BOOL PluginDestroyMailbox(ServerHandle*, const char*, HKEY key, const char*) {
    if (readDword(key, "TestRefuseDestroy") != 0)
        return fail(ERROR_ACCESS_DENIED);
    return TRUE;
}

PluginMailbox* PluginOpenMailbox(ServerHandle*, const char*, HKEY key, const char*) {
    if (DWORD error = readDword(key, "TestOpenError"); error != 0)
        return mv::failNull<PluginMailbox>(error);
    // Owned by the caller until it is passed to PluginCloseMailbox.
    return new PluginMailbox{key};
}

BOOL PluginCloseMailbox(PluginMailbox* mailbox) {
    delete mailbox;
    return TRUE;
}

// Claims FullName although the get and set calls refuse it, which makes the manager's fallback to
// the registry testable.
BOOL PluginMailboxPropertySupported(ServerHandle*, const char* name) {
    if (strcasecmp(name, "MbxAccessKeys") == 0 || strcasecmp(name, "FullName") == 0)
        return TRUE;
    return fail(ERROR_NOT_SUPPORTED);
}

BOOL PluginGetMailboxProperty(PluginMailbox* mailbox, const char* name, void* buffer, DWORD* size,
                              DWORD* type) {
    if (strcasecmp(name, "MbxAccessKeys") != 0)
        return fail(ERROR_NOT_SUPPORTED); // FullName: kept by the registry after all
    // Set before the copy, so the type is known even when the buffer proves too small.
    if (type != nullptr)
        *type = REG_SZ;
    return answer(readText(mailbox->Key, "TestStoreKeys", "XXXXXXXX"), buffer, size);
}

BOOL PluginSetMailboxProperty(PluginMailbox* mailbox, DWORD, const char* name, const void* data,
                              DWORD size) {
    // Tested before the name, so while the switch is on FullName fails with ERROR_WRITE_FAULT too,
    // not with ERROR_NOT_SUPPORTED.
    if (readDword(mailbox->Key, "TestFailSet") != 0)
        return fail(ERROR_WRITE_FAULT);
    if (strcasecmp(name, "MbxAccessKeys") != 0)
        return fail(ERROR_NOT_SUPPORTED);
    return RegSetValueEx(mailbox->Key, "TestStoreKeys", 0, REG_SZ, static_cast<const BYTE*>(data),
                         size) == ERROR_SUCCESS;
}

BOOL PluginGetMailboxPassword(PluginMailbox* mailbox, char* buffer, DWORD size) {
    // The size comes by value, so the length that answer reports stays in this copy; the caller
    // sees ERROR_MORE_DATA but not the bytes needed.
    DWORD capacity = size;
    return answer(readText(mailbox->Key, "TestPassword", ""), buffer, &capacity);
}

BOOL PluginSetMailboxPassword(PluginMailbox* mailbox, const char* password) {
    return RegSetValueEx(mailbox->Key, "TestPassword", 0, REG_SZ,
                         reinterpret_cast<const BYTE*>(password),
                         static_cast<DWORD>(std::strlen(password) + 1)) == ERROR_SUCCESS;
}

#ifndef COFFERTEST_NO_VALID_PASSWORD
BOOL PluginValidMailboxPassword(PluginMailbox* mailbox, const char* password) {
    std::string stored = readText(mailbox->Key, "TestPassword", "");
    // A password that was not set reads as empty and matches nothing, not even an empty password.
    return !stored.empty() && stored == password ? TRUE : fail(ERROR_INVALID_PASSWORD);
}

BOOL PluginChangeMailboxPassword(PluginMailbox* mailbox, const char* oldPassword,
                                 const char* newPassword) {
    // The new password is written after the old one has matched; otherwise ERROR_INVALID_PASSWORD
    // from the check stands.
    return PluginValidMailboxPassword(mailbox, oldPassword) &&
           PluginSetMailboxPassword(mailbox, newPassword);
}
#else
BOOL PluginChangeMailboxPassword(PluginMailbox*, const char*, const char*) {
    return fail(ERROR_NOT_SUPPORTED);
}
#endif

BOOL PluginAutoCreateMailbox(ServerHandle*, const char* name, const char*) {
    return std::strncmp(name, "auto", 4) == 0 ? TRUE : fail(ERROR_NOT_SUPPORTED);
}

BOOL PluginAutoCreateMailboxPsw(ServerHandle*, const char*, const char*, const char* password) {
    return std::strcmp(password, "open-sesame") == 0 ? TRUE : fail(ERROR_NOT_SUPPORTED);
}

MailboxCreationContext* PluginOpenMailboxCreationContext(HWND, ServerHandle*, const char*) {
    return new MailboxCreationContext{0};
}

BOOL PluginGetNextNewMailbox(MailboxCreationContext* context, char* buffer, DWORD* size) {
    static const char* const names[] = {"alpha", "beta"};
    if (context->Next >= 2)
        return fail(ERROR_NO_MORE_ITEMS);
    // A buffer that is too small returns before Next moves, so the same name can be fetched again:
    // "alpha" needs 6 bytes.
    if (!answer(names[context->Next], buffer, size))
        return FALSE;
    ++context->Next;
    return TRUE;
}

BOOL PluginCloseMailboxCreationContext(MailboxCreationContext* context) {
    delete context;
    return TRUE;
}

// Answers 1 and leaves the domain it was given as the error text.
intptr_t PluginEditMailboxPluginConfig(HWND, ServerHandle* server, const char* domain) {
    // Null is an error here while an empty string means the default domain, so the manager has to
    // turn a null domain into an empty one before calling.
    if (server == nullptr || domain == nullptr)
        return -1;
    SetMailboxManagerErrorString(*domain != '\0' ? domain : "(default)");
    return 1;
}

BOOL PluginGetServerInfo(ServerHandle*, ServerInfoBlock* info) {
    if (info == nullptr || info->Size != SERVER_INFO_BLOCK_SIZE)
        return fail(ERROR_INVALID_PARAMETER);
    // Both zeros reappear as CanCreate and CanRename in the enumeration. PluginCreateMailbox does
    // not consult them.
    info->CanCreate = 0;
    info->CanRename = 0;
    return TRUE;
}

} // extern "C"
