// The alias and routing tables' models over a private root: the checks of
// Set, import and export, and saves that meet a table stored elsewhere.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "admin/helmpanes/model/alias_table.h"
#include "admin/helmpanes/model/route_table.h"
#include "mervane.h"
#include "testkit/testkit.h"

namespace {

using helmpanes::AliasTable;
using helmpanes::RouteTable;

// The static helpers work through handles of their own, so they see the stored table and not the
// rows a model holds in memory. That lets a test change the table behind an open model and check
// what a save left there.
class Tables : public ::testing::Test {
  protected:
    void SetUp() override {
        mvtest::seedServer();
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(server_, nullptr) << GetLastError();
    }
    void TearDown() override { CloseMailServer(server_); }

    // What the alias tool would store, through its own handle.
    static void storeAliases(const std::vector<std::pair<std::string, std::string>>& rows) {
        ServerHandle* other = OpenMailServer(nullptr);
        AliasMappingNode* first = nullptr;
        // Points at the link to be filled next, first the head and then each node's Next, so the
        // list keeps the order of rows. With no rows the head stays null, and saving that empties
        // the table.
        AliasMappingNode** tail = &first;
        for (const auto& [alias, target] : rows) {
            // GPTR zero-fills the node, so the last Next is null without being set.
            auto* node =
                static_cast<AliasMappingNode*>(GlobalAlloc(GPTR, sizeof(AliasMappingNode)));
            snprintf(node->Alias, sizeof node->Alias, "%s", alias.c_str());
            snprintf(node->MappedTo, sizeof node->MappedTo, "%s", target.c_str());
            *tail = node;
            tail = &node->Next;
        }
        ASSERT_TRUE(SaveAliasMapping(other, first)) << GetLastError();
        FreeAliasMapping(first);
        CloseMailServer(other);
    }
    // Reads the stored table afresh on each call, as "alias=target" strings. The texts are copied
    // before the list is freed.
    static std::vector<std::string> storedAliases() {
        ServerHandle* other = OpenMailServer(nullptr);
        std::vector<std::string> rows;
        AliasMappingNode* first = LoadAliasMapping(other);
        for (AliasMappingNode* node = first; node != nullptr; node = node->Next)
            rows.push_back(std::string(node->Alias) + "=" + node->MappedTo);
        FreeAliasMapping(first);
        CloseMailServer(other);
        return rows;
    }
    // Gives the model's rows, saved or not, in the same form and in table order.
    static std::vector<std::string> rowsOf(const AliasTable& table) {
        std::vector<std::string> rows;
        for (int i = 0; i < table.rows(); ++i)
            rows.push_back(std::string(table.row(i).Alias) + "=" + table.row(i).MappedTo);
        return rows;
    }
    std::string file(const char* name) const { return root_.path() + "/" + name; }
    // Binary mode keeps the CR LF ends as they are, so that an export can be compared byte for
    // byte.
    static std::string slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The temporary stream closes with the statement, so the text is on disk when the function
    // returns.
    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    mvtest::TempRoot root_;
    ServerHandle* server_ = nullptr;
};

TEST(AliasChecks, SetAcceptsAndRefusesAsTheAddressScanStops) {
    struct Case {
        const char* alias;
        bool accepted;
    } aliases[] = {
        {"*@example.test", true},     {"sales", true},
        {"sales@ex*.test", true},     {"sales@example.*", false},
        {"sales@example.test", true}, {"sales@example.test (Sales)", false},
    };
    // A negative result means that the scan did not stop and the alias is accepted. A "*" inside
    // the domain passes, as in "sales@ex*.test", but not as its last label, and neither does text
    // after the address.
    for (const Case& c : aliases)
        EXPECT_EQ(helmpanes::AliasStop(c.alias) < 0, c.accepted) << c.alias;
    struct {
        const char* target;
        bool accepted;
    } targets[] = {
        {"ann@example.test", true}, {"ann*@example.test", false},      {"*@example.test", false},
        {"ann@example.*", false},   {"ann@example.test (Ann)", false},
    };
    // Targets are held to more than aliases: "*@example.test" is accepted as an alias above but
    // refused here.
    for (const auto& c : targets)
        EXPECT_EQ(helmpanes::TargetStop(c.target) < 0, c.accepted) << c.target;
}

TEST_F(Tables, ExportThenImportReproducesTheTableInOrder) {
    storeAliases({{"sales@example.test", "ann@example.test"},
                  {"*@old.test", "bob@example.test"},
                  {"info", "carl@example.test"}});
    std::string path = file("aliases.txt");
    {
        // The block ends this model before the stored table is emptied, so the import below starts
        // from a model that never held the rows.
        AliasTable table(server_);
        ASSERT_FALSE(table.loadFailed());
        ASSERT_TRUE(table.exportFile(path).ok());
    }
    EXPECT_EQ(slurp(path), "sales@example.test : ann@example.test\r\n"
                           "*@old.test : bob@example.test\r\n"
                           "info : carl@example.test\r\n");
    // Without this the new model would load the same three rows and the import would have to ask
    // about replacing them.
    storeAliases({});
    AliasTable empty(server_);
    ASSERT_EQ(empty.rows(), 0);
    int asked = 0;
    // The comma expression counts the question and answers Yes. The count must stay 0, as no alias
    // in the file is in the table yet.
    ASSERT_TRUE(empty.importFile(path, [&](const std::string&) { return ++asked, true; }).ok());
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(rowsOf(empty),
              (std::vector<std::string>{"sales@example.test=ann@example.test",
                                        "*@old.test=bob@example.test", "info=carl@example.test"}));
    // The import fills only the model and marks it changed; storing the rows is left to a save.
    EXPECT_TRUE(empty.changed());
}

TEST_F(Tables, ImportSkipsWhatDoesNotParseAndAsksBeforeReplacing) {
    storeAliases({{"sales@example.test", "ann@example.test"}});
    std::string path = file("in.txt");
    // LF and CRLF ends alike; a comment, a blank line, a domain with "*"
    // (skipped), a line without its colon, an empty target, an empty alias.
    write(path, "# aliases\n\n  SALES@example.test : zoe@example.test\r\n"
                "x@ex*.test : a@example.test\nnocolon a@example.test\n"
                "empty@example.test :\n: nobody@example.test\n"
                "sales@example.test : yan@example.test\n");
    AliasTable table(server_);
    std::vector<std::string> asked;
    ASSERT_TRUE(table
                    .importFile(path,
                                [&](const std::string& alias) {
                                    asked.push_back(alias);
                                    // The file names the existing alias twice, in different letter
                                    // case, and both lines match it. No to the first keeps ann,
                                    // Yes to the second puts yan in her place, and zoe never gets
                                    // in.
                                    return asked.size() == 2; // No to the first, Yes to the second
                                })
                    .ok());
    EXPECT_EQ(asked, (std::vector<std::string>{"SALES@example.test", "sales@example.test"}));
    // The replaced row keeps its place and its alias. Lines with an empty target or an empty alias
    // still become rows; only the "*" domain and the line without a colon are left out.
    EXPECT_EQ(rowsOf(table),
              (std::vector<std::string>{"sales@example.test=yan@example.test",
                                        "empty@example.test=", "=nobody@example.test"}));
    // The file cannot be opened, so no question comes up and an empty callback will do.
    EXPECT_EQ(table.importFile(file("missing.txt"), {}).kind,
              helmpanes::TextFileResult::CannotOpen);
}

TEST_F(Tables, AliasSaveMeetsATableStoredElsewhere) {
    storeAliases({{"a@example.test", "ann@example.test"}});
    AliasTable table(server_);
    EXPECT_EQ(table.save([] { return true; }), AliasTable::Unchanged) << "nothing changed";
    // A first argument of -1 adds a new row; with -1 as the second too, it goes to the end.
    table.set(-1, -1, "sales@example.test", "ann@example.test");
    // Stored after the model has loaded its rows, which is what makes the save below ask.
    storeAliases({{"tool@example.test", "tom@example.test"}}); // the alias tool meanwhile
    int asked = 0;
    // The answer No writes nothing and leaves the edit in the model, so the next save can ask
    // again.
    EXPECT_EQ(table.save([&] { return ++asked, false; }), AliasTable::KeptOpen);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(storedAliases(), (std::vector<std::string>{"tool@example.test=tom@example.test"}));
    // Yes replaces the whole stored table with the model's rows. Nothing is merged, so the tool's
    // row is gone.
    EXPECT_EQ(table.save([&] { return ++asked, true; }), AliasTable::Saved);
    EXPECT_EQ(storedAliases(), (std::vector<std::string>{"a@example.test=ann@example.test",
                                                         "sales@example.test=ann@example.test"}));
}

TEST_F(Tables, ATableThatCannotBeLoadedIsNeverSaved) {
    storeAliases({{"a@example.test", "ann@example.test"}});
    HKEY software = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software", 0, KEY_ALL_ACCESS, &software),
              ERROR_SUCCESS);
    // The key goes while server_ is still open, so both models are built on a working handle with
    // no table to read.
    ASSERT_EQ(RegDeleteTree(software, "Tellane"), ERROR_SUCCESS); // taken away under the handle
    RegCloseKey(software);
    AliasTable aliases(server_);
    RouteTable routes(server_);
    EXPECT_TRUE(aliases.loadFailed());
    EXPECT_TRUE(routes.loadFailed());
    // With rows added and a callback that says Yes, only the failed load can be the reason for
    // Unchanged. Otherwise a table that was never read would be replaced by the few rows typed
    // since.
    aliases.set(-1, -1, "b@example.test", "bob@example.test");
    routes.add(-1, "*.test", MANUAL_ROUTE_FORCE);
    EXPECT_EQ(aliases.save([] { return true; }), AliasTable::Unchanged);
    EXPECT_EQ(routes.save([] { return true; }), RouteTable::Unchanged);
}

TEST_F(Tables, AliasRowsMoveAndDeleteInTableOrder) {
    AliasTable table(server_);
    table.set(-1, -1, "a", "a@x.test");
    table.set(-1, -1, "c", "c@x.test");
    // The second argument is the row to insert after, so the table now reads a, b, c.
    table.set(-1, 0, "b", "b@x.test"); // after the first row
    EXPECT_FALSE(table.move(0, -1)) << "Up on the first row";
    EXPECT_FALSE(table.move(2, 1)) << "Down on the last row";
    // Moves c above b, giving a, c, b. The two refused moves before it leave the order alone.
    EXPECT_TRUE(table.move(2, -1));
    EXPECT_EQ(rowsOf(table), (std::vector<std::string>{"a=a@x.test", "c=c@x.test", "b=b@x.test"}));
    // Both indexes refer to the table as it stands before the call: a and b go and c stays. If 2
    // were counted after row 0 had gone, it would lie past the end.
    table.remove({0, 2});
    EXPECT_EQ(rowsOf(table), (std::vector<std::string>{"c=c@x.test"}));
}

TEST(RouteRows, PortAndPreferenceBounds) {
    struct Case {
        helmpanes::RouteRow row;
        // 0 means that the row is accepted; otherwise it is the number of the field at fault, 1047
        // for the host, 1263 for the port and 1264 for the preference.
        int refused;
    } cases[] = {
        {{"relay.test", "25", "0"}, 0},   {{"relay.test", "65535", "65535"}, 0},
        {{"relay.test", "0", "0"}, 1263}, {{"relay.test", "65536", "0"}, 1263},
        {{"relay.test", "", "0"}, 1263},  {{"relay.test", "25", "65536"}, 1264},
        {{"", "25", "0"}, 1047},          {{"relay.test", "99999999999", "0"}, 1263},
    };
    // The port runs from 1 to 65535 and may not be empty, while the preference may be 0. The port
    // of eleven digits is too large for 32 bits and must be refused, not wrapped into the range.
    for (const Case& c : cases)
        EXPECT_EQ(helmpanes::RefusedRouteField(c.row), c.refused)
            << c.row.host << " " << c.row.port << " " << c.row.preference;
}

TEST_F(Tables, RoutesStorePort25AsZeroAndLeaveUnroutedMasksOut) {
    {
        RouteTable table(server_);
        int first = table.add(-1, "*.example.test", MANUAL_ROUTE_FORCE);
        // The preferences run against the order of entry, 10 before 5, so that the sort checked
        // further down has something to do. The third row has no host and must not be stored.
        helmpanes::ReplaceRoutes(
            &table.row(first),
            {{"relay.test", "25", "10"}, {"backup.test", "2525", "5"}, {"", "25", "0"}});
        // Gets no routes, so the warning names it and the save leaves it out.
        table.add(first, "lonely.test", MANUAL_ROUTE_DEFAULT);
        EXPECT_EQ(table.unroutedWarning(),
                  "The following domain masks do not have routes associated with them.\n"
                  "These domain masks will not be saved.\n\nlonely.test\n");
        EXPECT_FALSE(table.modify(first, "*.EXAMPLE.test", MANUAL_ROUTE_FORCE))
            << "a change of letter case only is not taken";
        EXPECT_STREQ(table.row(first).Domain, "*.example.test");
        // The warning does not hold up the save: the mask with routes is stored all the same.
        EXPECT_EQ(table.save([] { return true; }), RouteTable::Saved);
    }
    // A separate handle, opened once the model is gone, shows what was really stored.
    ServerHandle* other = OpenMailServer(nullptr);
    ManualRouteMask* stored = LoadManualRoutes(other);
    ASSERT_NE(stored, nullptr);
    EXPECT_STREQ(stored->Domain, "*.example.test");
    EXPECT_EQ(stored->Next, nullptr) << "the mask without routes is not stored";
    ASSERT_NE(stored->Routes, nullptr);
    // The routes are stored in the order they were entered: the relay with preference 10 still
    // comes first, ahead of port 2525.
    EXPECT_EQ(stored->Routes->Port, 0) << "port 25 is stored as 0";
    ASSERT_NE(stored->Routes->Next, nullptr);
    EXPECT_EQ(stored->Routes->Next->Port, 2525);
    EXPECT_EQ(stored->Routes->Next->Next, nullptr) << "a row without a host is dropped";
    // Turns the stored form back into what a user sees: the backup with preference 5 moves ahead
    // of the relay with 10, and the stored port 0 becomes "25".
    std::vector<helmpanes::RouteRow> rows = helmpanes::RouteRowsOf(*stored);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].host, "backup.test") << "sorted by preference";
    EXPECT_EQ(rows[1].port, "25") << "0 is shown as 25";
    // Freed only after the rows have been taken from it.
    FreeManualRoutes(stored);

    // The route table saved elsewhere meanwhile: No keeps what is stored.
    RouteTable table(server_);
    table.add(-1, "new.test", MANUAL_ROUTE_ADDITIONAL);
    helmpanes::ReplaceRoutes(&table.row(0), {{"r.test", "25", "0"}});
    // The table is written back just as it was loaded, and the model's save still has to ask. What
    // counts is that a save took place elsewhere, not that the contents differ.
    ManualRouteMask* mine = LoadManualRoutes(other);
    ASSERT_TRUE(SaveManualRoutes(other, mine));
    FreeManualRoutes(mine);
    EXPECT_EQ(table.save([] { return false; }), RouteTable::KeptOpen);
    CloseMailServer(other);
}

} // namespace
