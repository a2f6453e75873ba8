// The entry skeleton of the membership plug-ins: every plug-in answers the common checks alike.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string>

#include "membership_plugin.h"
#include "testkit/testkit.h"

namespace {

// Loads each membership plug-in by path and calls its exported entries with arguments that must be
// refused, then compares the last-error codes with one shared table. The rows of kPlugins drive
// the single test; Entries turns symbol names into typed function pointers, and failure folds a
// result and its last error into one number. The handles passed are addresses of a local object,
// good only for being non-null. Last, the optional exports are compared with the row's flags.
constexpr DWORD kInvalid = ERROR_INVALID_PARAMETER;

// One row per plug-in: the optional entries it exports.
struct ListPlugin {
    // Also the file name without ".so" under the build's lib folder.
    const char* Name;
    bool Term;
    bool SetsFullName;
    // Stands for two entries, PluginAddListMember and PluginRemoveListMember, which a plug-in
    // exports together or not at all.
    bool EditsMembers;
};
const ListPlugin kPlugins[] = {
    {"Rosterplug1", true, true, false},
    {"Rosterplug2", false, true, true},
    {"Rosterplug3", false, false, false},
    {"Rosterplug4", true, true, false},
};

// The error of a call that must fail (0 when it succeeded).
DWORD failure(BOOL result) {
    // Reads the thread's last error, so it must wrap the call directly, with no other call in
    // between.
    return result ? 0 : GetLastError();
}

// A plug-in's entries by name; a missing one fails the test.
struct Entries {
    void* Module;
    // The unnamed parameter only carries the type: passing PluginOpenListFn{} makes Fn that
    // pointer type. A missing symbol is recorded and null comes back, so the caller must check for
    // failures before calling the result.
    template <typename Fn> Fn operator()(const char* name, Fn) const {
        void* fn = dlsym(Module, name);
        EXPECT_NE(nullptr, fn) << name;
        return reinterpret_cast<Fn>(fn);
    }
};

TEST(ListEntries, EveryPluginAnswersTheCommonChecksAlike) {
    mvtest::TempRoot root;
    // Never used: every call below fails its checks before the plug-in sees them.
    HKEY key = reinterpret_cast<HKEY>(&root);
    auto* server = reinterpret_cast<ServerHandle*>(&root);
    auto* someList = reinterpret_cast<PluginList*>(&root);
    for (const ListPlugin& plugin : kPlugins) {
        // The check texts are the same for each plug-in; this adds the plug-in's name to a failure
        // message.
        SCOPED_TRACE(plugin.Name);
        // RTLD_NOW binds functions at load, so an unresolved one fails here and not in the middle
        // of the checks.
        void* module =
            dlopen((mvtest::buildDir() + "/lib/" + plugin.Name + ".so").c_str(), RTLD_NOW);
        ASSERT_NE(nullptr, module) << dlerror();
        const Entries entry{module};
        auto init = entry("InitMailingListPlugin", InitMailingListPluginFn{});
        auto info = entry("PluginGetMailingListServerInfo", PluginGetMailingListServerInfoFn{});
        auto open = entry("PluginOpenList", PluginOpenListFn{});
        auto close = entry("PluginCloseList", PluginCloseListFn{});
        auto isMember = entry("PluginIsListMember", PluginIsListMemberFn{});
        auto start = entry("PluginStartMemberEnumeration", PluginStartMemberEnumerationFn{});
        auto next = entry("PluginFindNextMember", PluginFindNextMemberFn{});
        auto stop = entry("PluginCloseMemberEnumeration", PluginCloseMemberEnumerationFn{});
        auto getProperty = entry("PluginGetMemberProperty", PluginGetMemberPropertyFn{});
        auto edit = entry("PluginEditListConfig", PluginEditListConfigFn{});
        auto load = entry("PluginLoadListConfig", PluginLoadListConfigFn{});
        auto save = entry("PluginSaveListConfig", PluginSaveListConfigFn{});
        auto changed = entry("PluginChangedListConfig", PluginChangedListConfigFn{});
        // The lookups above only record a failure, so this stops before a null pointer is called.
        // It sees failures from earlier rows too: once one plug-in fails a check, the next one
        // ends the test here.
        ASSERT_FALSE(HasFailure());

        // Size and version are the regular ones and only the lowest bit of the tag is flipped, so
        // the tag alone can cause the refusal.
        PluginInitBlock wrongTag{PLUGIN_INIT_BLOCK_SIZE, MV_PLUGIN_INTERFACE_VERSION, 0,
                                 MV_PLUGIN_INTERFACE_TAG ^ 1};
        MailingListServerInfo answer{};
        char buffer[16] = "";
        DWORD length = sizeof buffer;
        // The calls run while this array is being built, in the order written, so each failure()
        // reads the error of its own call. The loop afterwards only compares.
        struct Check {
            const char* What;
            DWORD Error;
            DWORD Expected;
        } checks[] = {
            {"init no block", failure(init(nullptr)), kInvalid},
            {"init wrong tag", failure(init(&wrongTag)), kInvalid},
            {"info no server", failure(info(nullptr, &answer)), kInvalid},
            {"info no block", failure(info(server, nullptr)), kInvalid},
            {"open empty name", failure(open(nullptr, "", key, "") != nullptr), kInvalid},
            {"open no name", failure(open(nullptr, nullptr, key, "") != nullptr), kInvalid},
            {"open no key", failure(open(nullptr, "team", nullptr, "") != nullptr), kInvalid},
            {"close nothing", failure(close(nullptr)), kInvalid},
            {"member no list", failure(isMember(nullptr, "a@example.org")), kInvalid},
            {"member no address", failure(isMember(someList, nullptr)), kInvalid},
            {"member empty address", failure(isMember(someList, "")), ERROR_FILE_NOT_FOUND},
            {"start no list", failure(start(nullptr)), kInvalid},
            {"next no list", failure(next(nullptr, buffer, &length)), kInvalid},
            {"next no buffer", failure(next(someList, nullptr, &length)), kInvalid},
            {"stop no list", failure(stop(nullptr)), kInvalid},
            {"property no list",
             failure(getProperty(nullptr, "a@example.org", nullptr, "FullName", buffer, &length)),
             kInvalid},
            {"property other name",
             failure(getProperty(someList, "a@example.org", nullptr, "Other", buffer, &length)),
             ERROR_NOT_SUPPORTED},
            {"edit without its page", failure(static_cast<BOOL>(edit(nullptr, 0, 0, 0))), kInvalid},
            {"load empty name", failure(load(nullptr, "", key) != nullptr), kInvalid},
            {"load no key", failure(load(nullptr, "team", nullptr) != nullptr), kInvalid},
            {"save no config", failure(save("team", key, nullptr)), kInvalid},
            {"save empty name", failure(save("", key, nullptr)), kInvalid},
            {"changed no config", failure(changed(nullptr)), kInvalid},
        };
        for (const Check& check : checks)
            EXPECT_EQ(check.Expected, check.Error) << check.What;

        // The optional entries are there exactly where the plug-in has them.
        EXPECT_EQ(plugin.Term, dlsym(module, "TermMailingListPlugin") != nullptr);
        EXPECT_EQ(plugin.EditsMembers, dlsym(module, "PluginAddListMember") != nullptr);
        EXPECT_EQ(plugin.EditsMembers, dlsym(module, "PluginRemoveListMember") != nullptr);
        EXPECT_EQ(plugin.SetsFullName, dlsym(module, "PluginSetMemberProperty") != nullptr);
        if (plugin.SetsFullName) {
            auto set = entry("PluginSetMemberProperty", PluginSetMemberPropertyFn{});
            // Size 2 is right for "A" and its NUL, which leaves the null list as the only fault.
            EXPECT_EQ(kInvalid, failure(set(nullptr, "a@example.org", REG_SZ, "FullName", "A", 2)));
            EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED),
                      failure(set(someList, "a@example.org", REG_DWORD, "FullName", "A", 2)));
            // "AB" needs three bytes with its NUL. With size 2 no NUL is found, so 2 + 1 differs
            // from 2 and the data is refused; "A" gives 1 + 1 = 2 and would pass.
            EXPECT_EQ(kInvalid,
                      failure(set(someList, "a@example.org", REG_SZ, "FullName", "AB", 2)));
        }
        // The function pointers above point into the module, so it is unloaded only after the last
        // call.
        dlclose(module);
    }
}

} // namespace
