// The alias table and the manual routes: load rules, whole-table saves and change polling.
#include "helmhub_fixture.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <vector>

// A hive that refuses writes on demand: these definitions take the place of
// the platform's for every library in this test program and pass through to
// it until a test arms a failure.
namespace {
// Each counter holds the number of calls still let through before one fails: 0 fails the very next
// call, 3 fails the fourth.
std::atomic<int> writesBeforeFailure{-1}; // -1: never fail
std::atomic<int> createsBeforeFailure{-1};
std::atomic<int> opensBeforeFailure{-1};

// Fails exactly once per arming. From 2 the calls go 2 to 1 and 1 to 0, both let through, then 0
// to -1, which fails; at -1 the calls pass again. A test that wants another failure has to arm it
// again.
bool failNow(std::atomic<int>& countdown) {
    int left = countdown.load();
    if (left < 0)
        return false;
    countdown = left - 1;
    return left == 0;
}
} // namespace

extern "C" LONG RegSetValueEx(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                              DWORD size) {
    using Real = LONG (*)(HKEY, LPCSTR, DWORD, DWORD, const BYTE*, DWORD);
    // RTLD_NEXT finds the definition that comes after this one in the search order, which is the
    // platform's. Looking the name up in the ordinary way could find this function again and
    // recurse without end.
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "RegSetValueEx"));
    if (failNow(writesBeforeFailure))
        return ERROR_DISK_FULL;
    return real(key, name, reserved, type, data, size);
}

extern "C" LONG RegCreateKeyEx(HKEY parent, LPCSTR subKey, DWORD reserved, LPSTR keyClass,
                               DWORD options, REGSAM access, void* security, PHKEY result,
                               LPDWORD disposition) {
    using Real = LONG (*)(HKEY, LPCSTR, DWORD, LPSTR, DWORD, REGSAM, void*, PHKEY, LPDWORD);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "RegCreateKeyEx"));
    if (failNow(createsBeforeFailure))
        return ERROR_ACCESS_DENIED;
    return real(parent, subKey, reserved, keyClass, options, access, security, result, disposition);
}

extern "C" LONG RegOpenKeyEx(HKEY parent, LPCSTR subKey, DWORD options, REGSAM access,
                             PHKEY result) {
    using Real = LONG (*)(HKEY, LPCSTR, DWORD, REGSAM, PHKEY);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "RegOpenKeyEx"));
    if (failNow(opensBeforeFailure))
        return ERROR_NETNAME_DELETED; // a link to another machine lost
    return real(parent, subKey, options, access, result);
}

namespace {

// Gives each test an installed server and one open handle, server_. Tests that need a second
// reader open another handle of their own.
class TableTest : public HelmhubTest {
  protected:
    void SetUp() override {
        HelmhubTest::SetUp();
        // Must come before the open: OpenMailServer refuses a machine on which the first listed
        // service has no key.
        install({"Outbearer"});
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(nullptr, server_);
    }
    void TearDown() override {
        // The counters are global to the program. They are disarmed before the handle is closed,
        // so that a test that stopped early cannot make the cleanup or the next test fail.
        writesBeforeFailure = -1;
        createsBeforeFailure = -1;
        opensBeforeFailure = -1;
        if (server_ != nullptr)
            CloseMailServer(server_);
        HelmhubTest::TearDown();
    }

    // A list built from (alias, mappedTo) pairs; free with FreeAliasMapping.
    static AliasMappingNode* aliases(std::vector<std::pair<const char*, const char*>> entries) {
        AliasMappingNode* first = nullptr;
        AliasMappingNode** tail = &first;
        for (auto [alias, mapped] : entries) {
            // GPTR returns zeroed memory, so the Next of the newest node is already NULL and the
            // list is properly ended at each step. GlobalAlloc is used because the list is
            // released through FreeAliasMapping.
            auto* node =
                static_cast<AliasMappingNode*>(GlobalAlloc(GPTR, sizeof(AliasMappingNode)));
            std::strcpy(node->Alias, alias);
            std::strcpy(node->MappedTo, mapped);
            *tail = node;
            // tail points at the link to fill next, first the head and then each node's Next,
            // which keeps the entries in the given order without a special case for the first.
            tail = &node->Next;
        }
        return first;
    }

    // Copies the texts out, so the result stays usable after the list is freed. The list itself is
    // left to the caller.
    static std::vector<std::pair<std::string, std::string>> entries(AliasMappingNode* list) {
        std::vector<std::pair<std::string, std::string>> all;
        for (; list != nullptr; list = list->Next)
            all.emplace_back(list->Alias, list->MappedTo);
        return all;
    }

    // LoadAliasMapping returns NULL both for an empty table and for a failure, so the last error
    // is cleared before the call and checked after it.
    std::vector<std::pair<std::string, std::string>> load() {
        SetLastError(0);
        AliasMappingNode* list = LoadAliasMapping(server_);
        EXPECT_EQ(0u, GetLastError());
        auto all = entries(list);
        FreeAliasMapping(list);
        return all;
    }

    static std::string alias(int n) { return mvtest::productKey("Aliases\\" + std::to_string(n)); }
    static std::string route(const std::string& path) {
        return mvtest::productKey("ManualRouteInfo\\" + path);
    }

    ServerHandle* server_ = nullptr;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keys 1, 2 and 4 exist but not 3, so the load ends after two entries and "lost" is not found.
// Entry 2 has no MappedTo, which reads as an empty string and does not end the table.
TEST_F(TableTest, AliasLoadStopsAtTheFirstGap) {
    mvtest::setString(alias(1), "Alias", "postmaster");
    mvtest::setString(alias(1), "MappedTo", "admin");
    mvtest::setString(alias(2), "Alias", "abuse");
    mvtest::setString(alias(4), "Alias", "lost");
    EXPECT_EQ((Pairs{{"postmaster", "admin"}, {"abuse", ""}}), load());

    // An entry without Alias ends the table as well.
    mvtest::createKey(alias(3));
    // Key 3 now exists but has no Alias. The count stays at 2, which also shows that key 4 is
    // still out of reach.
    mvtest::setString(alias(3), "MappedTo", "nobody");
    EXPECT_EQ(2u, load().size());

    // Empty table: NULL without an error.
    SetLastError(0);
    ASSERT_TRUE(SaveAliasMapping(server_, nullptr));
    EXPECT_EQ(nullptr, LoadAliasMapping(server_));
    EXPECT_EQ(0u, GetLastError());
}

TEST_F(TableTest, AliasSaveReplacesTheTable) {
    AliasMappingNode* list = aliases({{"a@x", "b@y"}, {"c@x", ""}, {"*@old", "keep"}});
    ASSERT_TRUE(SaveAliasMapping(server_, list));
    FreeAliasMapping(list);
    // The counter starts out absent, so the first save brings it to 1; the two saves below make it
    // 3.
    EXPECT_EQ(1u, mvtest::readDword(mvtest::productKey("Aliases"), "ConfigVersion"));
    EXPECT_EQ("a@x", readText(alias(1), "Alias"));
    EXPECT_EQ("<missing>", readText(alias(2), "MappedTo")); // empty is not written
    EXPECT_EQ("keep", readText(alias(3), "MappedTo"));

    list = aliases({{"only", "one"}});
    ASSERT_TRUE(SaveAliasMapping(server_, list));
    FreeAliasMapping(list);
    EXPECT_EQ((Pairs{{"only", "one"}}), load());
    // The earlier table had three entries. If its keys 2 and 3 were left behind, a load would
    // carry on past the single new entry.
    EXPECT_FALSE(mvtest::keyExists(alias(2)));

    // An empty save removes every entry and still raises the counter.
    ASSERT_TRUE(SaveAliasMapping(server_, nullptr));
    EXPECT_FALSE(mvtest::keyExists(alias(1)));
    EXPECT_EQ(3u, mvtest::readDword(mvtest::productKey("Aliases"), "ConfigVersion"));
}

TEST_F(TableTest, FailedSavesLeaveThePreviousTable) {
    AliasMappingNode* old = aliases({{"a", "1"}, {"b", "2"}, {"c", "3"}});
    ASSERT_TRUE(SaveAliasMapping(server_, old));
    FreeAliasMapping(old);
    // Four entries against the old three, so a rollback that misses something shows up as a
    // leftover key 4.
    AliasMappingNode* next = aliases({{"x", "9"}, {"y", "8"}, {"z", "7"}, {"w", "6"}});
    // Fail at each write of the new table in turn: the first entry, a later
    // entry and the counter.
    for (int failAt : {0, 3, 8}) {
        // Each entry here has both an alias and a target, two values each, so the entries take
        // writes 0 to 7. Write 0 falls in the first entry, 3 in the second, and 8 is the counter.
        SCOPED_TRACE(failAt);
        writesBeforeFailure = failAt;
        SetLastError(0);
        EXPECT_FALSE(SaveAliasMapping(server_, next));
        EXPECT_EQ(ERROR_DISK_FULL, GetLastError());
        writesBeforeFailure = -1;
        EXPECT_EQ((Pairs{{"a", "1"}, {"b", "2"}, {"c", "3"}}), load());
        EXPECT_FALSE(mvtest::keyExists(alias(4)));
        // The counter still stands at 1 from the first save, so a failed save does not send
        // readers to reload an unchanged table.
        EXPECT_EQ(1u, mvtest::readDword(mvtest::productKey("Aliases"), "ConfigVersion"));
    }
    FreeAliasMapping(next);

    ManualRoute first{nullptr, "relay.example", 25, 0};
    ManualRouteMask mask{nullptr, "*.example", MANUAL_ROUTE_FORCE, &first};
    ASSERT_TRUE(SaveManualRoutes(server_, &mask));
    ManualRoute second{nullptr, "backup.example", 2525, 5};
    ManualRoute replaced{&second, "new.example", 587, 1};
    // This mask has two routes, while the stored one has a single route. The second would go into
    // subkey 1\1, whose absence is checked after the failure.
    ManualRouteMask newMask{nullptr, "*.other", MANUAL_ROUTE_DEFAULT, &replaced};
    // A route value of the second route (the mask's own values are writes 0-4).
    writesBeforeFailure = 6;
    SetLastError(0);
    // Writes 0 to 4 are the mask's domain and preference and its first route's three values. The
    // second route takes 5 to 7, so 6 fails between its first and last value.
    EXPECT_FALSE(SaveManualRoutes(server_, &newMask));
    EXPECT_EQ(ERROR_DISK_FULL, GetLastError());
    writesBeforeFailure = -1;
    EXPECT_EQ("*.example", readText(route("1"), "Domain"));
    EXPECT_EQ("relay.example", readText(route("1"), "Route"));
    EXPECT_FALSE(mvtest::keyExists(route("1\\1")));
    EXPECT_EQ(1u, mvtest::readDword(mvtest::productKey("ManualRouteInfo"), "ConfigVersion"));
}

// A load that returns NULL has to say why, since NULL alone also means an empty table. The failure
// is injected into RegCreateKeyEx, which the loads go through to reach their table.
TEST_F(TableTest, FailedLoadsSetTheError) {
    createsBeforeFailure = 0;
    SetLastError(0);
    EXPECT_EQ(nullptr, LoadManualRoutes(server_));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    // Armed again because the first load used up the single failure.
    createsBeforeFailure = 0;
    SetLastError(0);
    EXPECT_EQ(nullptr, LoadAliasMapping(server_));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    createsBeforeFailure = -1;

    SetLastError(0);
    EXPECT_EQ(nullptr, LoadAliasMapping(nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_FALSE(SaveManualRoutes(nullptr, nullptr));
    EXPECT_FALSE(NewManualRoutesAvailable(nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

// Runs adds and removes on one table and checks after each that the entries are still numbered
// from 1 without gaps, in their old order. A second handle loads the table beforehand, to be asked
// at the end whether it noticed the changes.
TEST_F(TableTest, OneEntryChangesKeepTheNumberingAndOrder) {
    AliasMappingNode* list = aliases({{"a@x", "1"}, {"b@x", "2"}, {"c@x", ""}, {"d@x", "4"}});
    ASSERT_TRUE(SaveAliasMapping(server_, list));
    FreeAliasMapping(list);
    ServerGuard b(OpenMailServer(nullptr));
    ASSERT_NE(nullptr, b.get());
    FreeAliasMapping(LoadAliasMapping(b.get()));
    // A step that fails lists the same table as the step before it. The rows show that aliases
    // match in any case, that a removal must also name the right target, and that an alias can be
    // present only once.
    struct Step {
        bool add;
        const char* alias;
        const char* mappedTo;
        DWORD error; // 0: done
        Pairs after;
    } steps[] = {
        {false, "B@X", "2", 0, {{"a@x", "1"}, {"c@x", ""}, {"d@x", "4"}}},
        {false, "b@x", "2", ERROR_FILE_NOT_FOUND, {{"a@x", "1"}, {"c@x", ""}, {"d@x", "4"}}},
        {false, "a@x", "other", ERROR_FILE_NOT_FOUND, {{"a@x", "1"}, {"c@x", ""}, {"d@x", "4"}}},
        {true, "C@x", "9", ERROR_ALREADY_EXISTS, {{"a@x", "1"}, {"c@x", ""}, {"d@x", "4"}}},
        {true, "e@x", "", 0, {{"a@x", "1"}, {"c@x", ""}, {"d@x", "4"}, {"e@x", ""}}},
        {false, "a@x", "1", 0, {{"c@x", ""}, {"d@x", "4"}, {"e@x", ""}}},
        {false, "e@x", "", 0, {{"c@x", ""}, {"d@x", "4"}}},
        {true, "", "x", ERROR_INVALID_PARAMETER, {{"c@x", ""}, {"d@x", "4"}}},
    };
    // Raised below only for steps that succeed. Four of the eight do, so it goes from 1 to 5.
    DWORD counter = mvtest::readDword(mvtest::productKey("Aliases"), "ConfigVersion");
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.add ? "add " : "remove ") + step.alias);
        SetLastError(0);
        BOOL ok = step.add ? AddAliasMapping(server_, step.alias, step.mappedTo)
                           : RemoveAliasMapping(server_, step.alias, step.mappedTo);
        EXPECT_EQ(step.error == 0, ok != FALSE);
        if (step.error != 0)
            EXPECT_EQ(step.error, GetLastError());
        else
            ++counter;
        EXPECT_EQ(step.after, load());
        // Looks one key past the expected end: after a removal the last entry has moved up, and
        // its old key must be gone.
        EXPECT_FALSE(mvtest::keyExists(alias(static_cast<int>(step.after.size()) + 1)));
        EXPECT_EQ(counter, mvtest::readDword(mvtest::productKey("Aliases"), "ConfigVersion"));
    }
    // Key 1 first held a@x with the target "1". c@x, which has no target, has moved into it, so
    // the old target must have been deleted rather than left in place.
    EXPECT_EQ("<missing>", readText(alias(1), "MappedTo")); // moved up without its old value
    // The second handle has not loaded since the steps began, so the change is still new to it.
    // server_ made the changes and has loaded after each of them.
    EXPECT_TRUE(NewAliasConfigAvailable(b.get()));
    EXPECT_FALSE(NewAliasConfigAvailable(server_));

    // A failed write in the middle of moving entries up leaves the table whole.
    ASSERT_TRUE(AddAliasMapping(server_, "f@x", "6"));
    // Removing the first of three entries moves two up. The first write passes and the second
    // fails, so the table is caught half moved.
    writesBeforeFailure = 1;
    EXPECT_FALSE(RemoveAliasMapping(server_, "c@x", ""));
    EXPECT_EQ(ERROR_DISK_FULL, GetLastError());
    writesBeforeFailure = -1;
    EXPECT_EQ((Pairs{{"c@x", ""}, {"d@x", "4"}, {"f@x", "6"}}), load());

    // Keys a load does not reach stay out of reach: a key without Alias at
    // the end is taken over, and one after it is not brought into view.
    mvtest::setString(alias(4), "MappedTo", "stale");
    mvtest::setString(alias(5), "Alias", "hidden@x");
    // The new entry lands in key 4. It has no target, so "stale" would show up in the load if it
    // were not removed. Key 5 would then follow without a gap, so it has to go for hidden@x to
    // stay out.
    ASSERT_TRUE(AddAliasMapping(server_, "g@x", ""));
    EXPECT_EQ((Pairs{{"c@x", ""}, {"d@x", "4"}, {"f@x", "6"}, {"g@x", ""}}), load());
    EXPECT_FALSE(mvtest::keyExists(alias(5)));
}

// A read error must not pass for the end of the table: a shortened list would look valid to the
// caller. The load has to return NULL with the error instead.
TEST_F(TableTest, ALoadCutShortByAReadErrorFailsWhole) {
    AliasMappingNode* list = aliases({{"a", "1"}, {"b", "2"}, {"c", "3"}});
    ASSERT_TRUE(SaveAliasMapping(server_, list));
    FreeAliasMapping(list);
    ManualRoute second{nullptr, "backup", 25, 0};
    ManualRoute first{&second, "relay", 25, 0};
    // Both masks point at the same two routes, which is enough here because the save only reads
    // the list.
    ManualRouteMask masks[2] = {{&masks[1], "*.a", 0, &first}, {nullptr, "*.b", 0, &first}};
    ASSERT_TRUE(SaveManualRoutes(server_, masks));
    ServerGuard b(OpenMailServer(nullptr));
    ASSERT_NE(nullptr, b.get());
    // Each table's entry or route that cannot be opened in turn: never part of it.
    for (int failAt : {0, 1, 2}) {
        SCOPED_TRACE(failAt);
        opensBeforeFailure = failAt;
        SetLastError(0);
        EXPECT_EQ(nullptr, LoadAliasMapping(b.get()));
        EXPECT_EQ(ERROR_NETNAME_DELETED, GetLastError());
        // Not remembered as loaded: the reader tries again.
        EXPECT_TRUE(NewAliasConfigAvailable(b.get()));
        // Armed again, as the alias load has used up the failure; the same position is now tried
        // on the route table.
        opensBeforeFailure = failAt;
        SetLastError(0);
        EXPECT_EQ(nullptr, LoadManualRoutes(b.get()));
        EXPECT_EQ(ERROR_NETNAME_DELETED, GetLastError());
        EXPECT_TRUE(NewManualRoutesAvailable(b.get()));
    }
    opensBeforeFailure = -1;
    SetLastError(0);
    AliasMappingNode* loaded = LoadAliasMapping(b.get());
    EXPECT_EQ(3u, entries(loaded).size());
    FreeAliasMapping(loaded);
    // Only the complete load marks the table as seen; the three failed ones left it new.
    EXPECT_FALSE(NewAliasConfigAvailable(b.get()));
}

TEST_F(TableTest, ACounterMovedBackIsAChangeToo) {
    // A restored backup writes an older table with its older counter: readers
    // that loaded the newer one must load it, and later saves must reach them.
    ServerGuard b(OpenMailServer(nullptr));
    ASSERT_NE(nullptr, b.get());
    // Three alias saves and two route saves put the counters at 3 and 2. Setting both to 1 below
    // makes them lower than what the second handle has loaded, so a test for "greater than" would
    // miss the change.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(SaveAliasMapping(server_, nullptr));
    ASSERT_TRUE(SaveManualRoutes(server_, nullptr));
    ASSERT_TRUE(SaveManualRoutes(server_, nullptr));
    FreeAliasMapping(LoadAliasMapping(b.get()));
    FreeManualRoutes(LoadManualRoutes(b.get()));
    mvtest::setDword(mvtest::productKey("Aliases"), "ConfigVersion", 1);
    mvtest::setDword(mvtest::productKey("ManualRouteInfo"), "ConfigVersion", 1);
    EXPECT_TRUE(NewAliasConfigAvailable(b.get()));
    EXPECT_TRUE(NewManualRoutesAvailable(b.get()));
    // Loading takes over the lower counter as the new reference, and the handle falls quiet again.
    FreeAliasMapping(LoadAliasMapping(b.get()));
    FreeManualRoutes(LoadManualRoutes(b.get()));
    EXPECT_FALSE(NewAliasConfigAvailable(b.get()));
    EXPECT_FALSE(NewManualRoutesAvailable(b.get()));
    AliasMappingNode* added = aliases({{"ya@d", "t@d"}});
    ASSERT_TRUE(SaveAliasMapping(server_, added)); // counter 2, below the 3 B once saw
    FreeAliasMapping(added);
    // The counter went from 1 to 2. A handle that kept the highest value it ever saw, 3, would
    // miss this save.
    EXPECT_TRUE(NewAliasConfigAvailable(b.get()));
}

TEST_F(TableTest, NewConfigSeenByOtherHandlesUntilTheyLoad) {
    ServerGuard b(OpenMailServer(nullptr));
    ASSERT_NE(nullptr, b.get());
    FreeAliasMapping(LoadAliasMapping(b.get()));
    FreeManualRoutes(LoadManualRoutes(b.get()));
    EXPECT_FALSE(NewAliasConfigAvailable(b.get()));

    ASSERT_TRUE(SaveAliasMapping(server_, nullptr));
    ManualRoute r{nullptr, "relay", 25, 0};
    ManualRouteMask m{nullptr, "*", 0, &r};
    ASSERT_TRUE(SaveManualRoutes(server_, &m));
    // A save counts as seen by the handle that made it, so the writer is not asked to reload its
    // own table.
    EXPECT_FALSE(NewAliasConfigAvailable(server_));
    EXPECT_FALSE(NewManualRoutesAvailable(server_));
    // Stays TRUE until B loads again.
    EXPECT_TRUE(NewAliasConfigAvailable(b.get()));
    // Asked twice on purpose. Here only a load marks the change as seen, unlike
    // NewMailServerPropertiesAvailable, where asking is enough.
    EXPECT_TRUE(NewAliasConfigAvailable(b.get()));
    EXPECT_TRUE(NewManualRoutesAvailable(b.get()));
    FreeAliasMapping(LoadAliasMapping(b.get()));
    FreeManualRoutes(LoadManualRoutes(b.get()));
    EXPECT_FALSE(NewAliasConfigAvailable(b.get()));
    EXPECT_FALSE(NewManualRoutesAvailable(b.get()));
}

TEST_F(TableTest, RoutesLoadAsStored) {
    // Mask 1: Domain and Pref without its own Route, routes in subkeys 1 and 2
    // (and a subkey 3 without Route that is skipped, then 4 that is read).
    mvtest::setString(route("1"), "Domain", "*.example");
    mvtest::setDword(route("1"), "Pref", 1);
    mvtest::setString(route("1\\1"), "Route", "a.relay");
    // 65561 is 65536 + 25, so the low 16 bits are 25.
    mvtest::setDword(route("1\\1"), "Port", 65561); // cut to 16 bits: 25
    mvtest::setString(route("1\\2"), "Route", "b.relay");
    mvtest::setDword(route("1\\2"), "PreferenceLevel", 7);
    // The key exists but names no route. The load steps over it and goes on to subkey 4, whereas
    // an alias entry without Alias ends its table.
    mvtest::createKey(route("1\\3"));
    mvtest::setString(route("1\\4"), "Route", "d.relay");
    // Mask 2: its first route in its own key.
    mvtest::setString(route("2"), "Domain", "other");
    mvtest::setString(route("2"), "Route", "c.relay");
    mvtest::setDword(route("2"), "Port", 2525);
    // Mask 4 is behind a gap.
    mvtest::setString(route("4"), "Domain", "lost");

    SetLastError(0);
    ManualRouteMask* masks = LoadManualRoutes(server_);
    EXPECT_EQ(0u, GetLastError());
    ASSERT_NE(nullptr, masks);
    EXPECT_STREQ("*.example", masks->Domain);
    EXPECT_EQ(1u, masks->Pref);
    ASSERT_NE(nullptr, masks->Routes);
    EXPECT_STREQ("a.relay", masks->Routes->Route);
    EXPECT_EQ(25, masks->Routes->Port);
    ASSERT_NE(nullptr, masks->Routes->Next);
    EXPECT_STREQ("b.relay", masks->Routes->Next->Route);
    // Subkey 2 has no Port, and a missing number reads as 0.
    EXPECT_EQ(0, masks->Routes->Next->Port);
    EXPECT_EQ(7u, masks->Routes->Next->PreferenceLevel);
    ASSERT_NE(nullptr, masks->Routes->Next->Next);
    EXPECT_STREQ("d.relay", masks->Routes->Next->Next->Route);
    EXPECT_EQ(nullptr, masks->Routes->Next->Next->Next);
    ManualRouteMask* second = masks->Next;
    ASSERT_NE(nullptr, second);
    EXPECT_STREQ("other", second->Domain);
    EXPECT_EQ(0u, second->Pref);
    ASSERT_NE(nullptr, second->Routes);
    EXPECT_STREQ("c.relay", second->Routes->Route);
    EXPECT_EQ(2525, second->Routes->Port);
    // There is no mask key 3, so the numbering ends at 2 and "lost" is not loaded.
    EXPECT_EQ(nullptr, second->Next);
    FreeManualRoutes(masks);
}

TEST_F(TableTest, RouteSaveDropsMasksWithoutRoutes) {
    ManualRoute r3{nullptr, "third", 26, 3};
    ManualRoute r2{&r3, "second", 465, 2};
    ManualRoute r1{&r2, "first", 25, 1};
    ManualRoute solo{nullptr, "solo", 587, 0};
    ManualRouteMask last{nullptr, "last.example", MANUAL_ROUTE_DEFAULT, &solo};
    // Has no routes and stands between two masks that do, so dropping it must also close the gap
    // in the numbering.
    ManualRouteMask empty{&last, "empty.example", MANUAL_ROUTE_FORCE, nullptr};
    ManualRouteMask head{&empty, "head.example", MANUAL_ROUTE_ADDITIONAL, &r1};
    ASSERT_TRUE(SaveManualRoutes(server_, &head));
    EXPECT_EQ(1u, mvtest::readDword(mvtest::productKey("ManualRouteInfo"), "ConfigVersion"));
    EXPECT_EQ("first", readText(route("1"), "Route"));
    // The mask's own key holds its first route, so the subkeys start with the second: "second" is
    // in 1\1 and "third" in 1\2.
    EXPECT_EQ("second", readText(route("1\\1"), "Route"));
    EXPECT_EQ(465u, mvtest::readDword(route("1\\1"), "Port"));
    EXPECT_EQ(3u, mvtest::readDword(route("1\\2"), "PreferenceLevel"));
    // The third mask of the list takes key 2, because the one without routes gets no number.
    EXPECT_EQ("last.example", readText(route("2"), "Domain"));
    EXPECT_EQ(2u, mvtest::readDword(route("2"), "Pref"));
    EXPECT_FALSE(mvtest::keyExists(route("3")));

    ManualRouteMask* loaded = LoadManualRoutes(server_);
    ASSERT_NE(nullptr, loaded);
    int routes = 0;
    for (ManualRoute* r = loaded->Routes; r != nullptr; r = r->Next)
        ++routes;
    // The load joins the route in the mask's own key with those in its subkeys into one list: one
    // and two make three.
    EXPECT_EQ(3, routes);
    ASSERT_NE(nullptr, loaded->Next);
    EXPECT_STREQ("last.example", loaded->Next->Domain);
    EXPECT_EQ(nullptr, loaded->Next->Next);
    FreeManualRoutes(loaded);

    // A save of fewer masks leaves none of the old ones behind.
    ASSERT_TRUE(SaveManualRoutes(server_, &last));
    EXPECT_EQ("last.example", readText(route("1"), "Domain"));
    // Key 1 is used again, now for a mask with a single route. The subkeys of the mask that stood
    // there before have to be gone, or its routes would be added to the new one.
    EXPECT_FALSE(mvtest::keyExists(route("1\\1")));
    EXPECT_FALSE(mvtest::keyExists(route("2")));
}

} // namespace
