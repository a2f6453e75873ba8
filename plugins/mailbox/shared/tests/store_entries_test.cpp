// The entry skeleton of the mailbox stores: every store answers the common checks alike.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string>
#include <vector>

#include "mailbox_plugin.h"
#include "testkit/testkit.h"

namespace {

// Loads the store plug-ins of the kStores table one after another, looks up their exported entries
// by name and calls them with bad arguments, expecting kInvalid. The init calls are made to fail
// too, so the checks run against a plug-in that has not been started. After the common checks, the
// flags in the table decide which optional entries must be exported and which of those are called
// as well. A store is unloaded before the next one is loaded, so the entry pointers belong to one
// pass of the loop.
constexpr DWORD kInvalid = ERROR_INVALID_PARAMETER;

// One row per store: whether it has the console's entries (creation context
// and configuration page) and auto-creation with a password.
struct Store {
    // The plug-in's file name without ".so"; the path becomes <build folder>/lib/<Name>.so.
    const char* Name;
    bool Console;
    bool AutoCreatePsw;
};
// A flag that is false is checked too: the store must then not export the entry. A store that
// gains or loses an optional entry needs its row changed here.
const Store kStores[] = {
    {"Cofferplug0", false, false},
    {"Cofferplug1", true, false},
    {"Cofferplug2", true, false},
    {"Cofferplug3", true, true},
};

// The error of a call that must fail (0 when it succeeded).
DWORD failure(BOOL result) {
    // Must wrap the call directly, because another call in between could replace the last error. A
    // success gives 0, which differs from kInvalid and so fails the comparison.
    return result ? 0 : GetLastError();
}

class StoreEntries : public ::testing::Test {
  protected:
    // A missing entry is recorded with EXPECT, since ASSERT cannot be used in a function that
    // returns a value. The caller gets NULL in that case and has to check HasFailure() before it
    // calls through the pointer.
    template <typename Fn> Fn entry(const char* name) {
        auto fn = reinterpret_cast<Fn>(dlsym(module_, name));
        EXPECT_NE(nullptr, fn) << name;
        return fn;
    }
    void* module_ = nullptr;
};

TEST_F(StoreEntries, EveryStoreAnswersTheCommonChecksAlike) {
    // Its address serves as the key below. That is not NULL, so a call with an empty name and this
    // key can be refused for the name alone.
    mvtest::TempRoot root;
    // Never opened: every call below fails its checks before the store sees a key.
    HKEY key = reinterpret_cast<HKEY>(&root);
    for (const Store& store : kStores) {
        SCOPED_TRACE(store.Name);
        // RTLD_NOW binds the functions at load time, so a symbol that cannot be resolved fails
        // here with dlerror() and not in the middle of the checks.
        module_ = dlopen((mvtest::buildDir() + "/lib/" + store.Name + ".so").c_str(), RTLD_NOW);
        ASSERT_NE(nullptr, module_) << dlerror();
        auto init = entry<InitMailboxPluginFn>("InitMailboxPlugin");
        auto info = entry<PluginGetServerInfoFn>("PluginGetServerInfo");
        auto create = entry<PluginCreateMailboxFn>("PluginCreateMailbox");
        auto destroy = entry<PluginDestroyMailboxFn>("PluginDestroyMailbox");
        auto open = entry<PluginOpenMailboxFn>("PluginOpenMailbox");
        auto close = entry<PluginCloseMailboxFn>("PluginCloseMailbox");
        auto supported = entry<PluginMailboxPropertySupportedFn>("PluginMailboxPropertySupported");
        auto getProperty = entry<PluginGetMailboxPropertyFn>("PluginGetMailboxProperty");
        auto setProperty = entry<PluginSetMailboxPropertyFn>("PluginSetMailboxProperty");
        auto getPassword = entry<PluginGetMailboxPasswordFn>("PluginGetMailboxPassword");
        auto setPassword = entry<PluginSetMailboxPasswordFn>("PluginSetMailboxPassword");
        auto change = entry<PluginChangeMailboxPasswordFn>("PluginChangeMailboxPassword");
        auto valid = entry<PluginValidMailboxPasswordFn>("PluginValidMailboxPassword");
        auto autoCreate = entry<PluginAutoCreateMailboxFn>("PluginAutoCreateMailbox");
        // Stops before the first call if a lookup gave NULL; otherwise the checks would crash on
        // it and hide which entry is absent.
        ASSERT_FALSE(HasFailure());

        // Size and version are the expected ones and just the lowest bit of the tag is flipped, so
        // the refusal has to come from the tag check.
        PluginInitBlock wrongTag{PLUGIN_INIT_BLOCK_SIZE, MV_PLUGIN_INTERFACE_VERSION, 0,
                                 MV_PLUGIN_INTERFACE_TAG ^ 1};
        // One byte more than the expected size, to show that a block that is too long is refused
        // and not just one that is too short.
        ServerInfoBlock longBlock{SERVER_INFO_BLOCK_SIZE + 1, 0, 0};
        char buffer[16] = "";
        DWORD size = sizeof buffer;
        DWORD type = 0;
        // A braced list is evaluated from first to last, so each row stores the error of its own
        // call before the next call runs. Entries that return a pointer are compared with nullptr
        // first to give failure() a BOOL.
        struct Check {
            const char* What;
            DWORD Error;
        } checks[] = {
            {"init no block", failure(init(nullptr))},
            {"init wrong tag", failure(init(&wrongTag))},
            {"info no block", failure(info(nullptr, nullptr))},
            {"info wrong size", failure(info(nullptr, &longBlock))},
            {"create no name", failure(create(nullptr, nullptr, key, FALSE, ""))},
            {"create empty name", failure(create(nullptr, "", key, FALSE, ""))},
            {"create no key", failure(create(nullptr, "alice", nullptr, FALSE, ""))},
            {"destroy empty name", failure(destroy(nullptr, "", key, ""))},
            {"destroy no key", failure(destroy(nullptr, "alice", nullptr, ""))},
            {"open empty name", failure(open(nullptr, "", key, "") != nullptr)},
            {"open no name", failure(open(nullptr, nullptr, key, "") != nullptr)},
            {"open no key", failure(open(nullptr, "alice", nullptr, "") != nullptr)},
            {"close nothing", failure(close(nullptr))},
            {"supported empty", failure(supported(nullptr, ""))},
            {"supported no name", failure(supported(nullptr, nullptr))},
            {"get property no mailbox",
             failure(getProperty(nullptr, "FullName", buffer, &size, &type))},
            {"set property no mailbox", failure(setProperty(nullptr, REG_SZ, "FullName", "A", 2))},
            {"get password no mailbox", failure(getPassword(nullptr, buffer, sizeof buffer))},
            {"set password no mailbox", failure(setPassword(nullptr, "x"))},
            {"change no mailbox", failure(change(nullptr, "x", "y"))},
            {"valid no mailbox", failure(valid(nullptr, "x"))},
            {"auto no name", failure(autoCreate(nullptr, nullptr, ""))},
            {"auto empty name", failure(autoCreate(nullptr, "", ""))},
            {"auto backslash", failure(autoCreate(nullptr, "a\\b", ""))},
        };
        // EXPECT lets the remaining rows report as well when one store differs in several checks.
        for (const Check& check : checks)
            EXPECT_EQ(kInvalid, check.Error) << check.What;

        // The optional entries are there exactly where the store has them.
        for (const char* name :
             {"PluginOpenMailboxCreationContext", "PluginGetNextNewMailbox",
              "PluginCloseMailboxCreationContext", "PluginEditMailboxPluginConfig"})
            EXPECT_EQ(store.Console, dlsym(module_, name) != nullptr) << name;
        // Looked up with plain dlsym and not entry(), because a missing symbol is the right answer
        // for stores whose flag is false.
        EXPECT_EQ(store.AutoCreatePsw, dlsym(module_, "PluginAutoCreateMailboxPsw") != nullptr);
        if (store.Console) {
            auto next = entry<PluginGetNextNewMailboxFn>("PluginGetNextNewMailbox");
            auto closeContext =
                entry<PluginCloseMailboxCreationContextFn>("PluginCloseMailboxCreationContext");
            auto edit = entry<PluginEditMailboxPluginConfigFn>("PluginEditMailboxPluginConfig");
            EXPECT_EQ(kInvalid, failure(next(nullptr, buffer, &size)));
            EXPECT_EQ(kInvalid, failure(closeContext(nullptr)));
            // No handle is refused as by every entry, before any dialog is loaded.
            SetLastError(0);
            // The result is -1 on failure, which failure() would take for success, so the value
            // and the last error are checked separately.
            EXPECT_EQ(-1, edit(nullptr, nullptr, ""));
            EXPECT_EQ(kInvalid, GetLastError());
        }
        if (store.AutoCreatePsw) {
            auto psw = entry<PluginAutoCreateMailboxPswFn>("PluginAutoCreateMailboxPsw");
            EXPECT_EQ(kInvalid, failure(psw(nullptr, "", "", "x")));
            EXPECT_EQ(kInvalid, failure(psw(nullptr, "a\\b", "", "x")));
        }
        // The pointers taken from this module are dead from here on; the next pass looks them up
        // again in the next store.
        dlclose(module_);
    }
}

} // namespace
