// The console's rules without a display: settings, the server store, the
// error box's text, leaves by format version, plug-in masks, domain naming
// and deletion, over a private root.
#include <algorithm>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "admin/helmdesk/model/messages.h"
#include "admin/helmdesk/model/node_rules.h"
#include "admin/helmdesk/model/server_store.h"
#include "admin/helmdesk/model/settings.h"
#include "admin/helmdesk/model/strings.h"
#include "cofferhub.h"
#include "core/regkey/registry_key.h"
#include "mervane.h"
#include "realmhub.h"
#include "rosterhub.h"
#include "testkit/testkit.h"

namespace {

using namespace helmdesk;

// ---- Window placement and settings

TEST(WindowPlacement, ParsesElevenNumbersAndRefusesFewer) {
    // Traces the replaced values: a last number of 0 gives the pane width 250, and a show command
    // of 0 becomes 9. A -1 is accepted and written back as unsigned, 4294967295. Ten numbers are
    // one too few and make the placement invalid.
    struct Case {
        const char* text;
        bool valid;
        unsigned show;
        unsigned width;
        const char* written; // WindowPlacementText after parsing (valid cases)
    } cases[] = {
        {"1 3 0 0 0 0 10 10 500 400 0", true, 3, 250, "1 3 0 0 0 0 10 10 500 400 250"},
        {"0 0 0 0 0 0 10 10 500 400 300", true, 9, 300, "0 9 0 0 0 0 10 10 500 400 300"},
        {"0 1 -1 -1 -1 -1 10 10 500 400 200", true, 1, 200,
         "0 1 4294967295 4294967295 4294967295 4294967295 10 10 500 400 200"},
        {"1 3 0 0 0 0 10 10 500 400", false, 0, 250, nullptr},
        {"", false, 0, 250, nullptr},
        {"wide", false, 0, 250, nullptr},
    };
    for (const Case& c : cases) {
        ConsoleSettings s;
        // A width that no case expects, so a parser that left the field alone on bad text would be
        // caught. Invalid text must reset it to 250.
        s.leftPaneWidth = 999;
        ParseWindowPlacementText(c.text, s);
        EXPECT_EQ(s.placement.valid, c.valid) << c.text;
        EXPECT_EQ(s.leftPaneWidth, c.width) << c.text;
        // The show command and the written text are compared for valid placements alone.
        if (c.valid) {
            EXPECT_EQ(s.placement.showCommand, c.show) << c.text;
            EXPECT_EQ(WindowPlacementText(s), c.written);
        }
    }
    // An invalid placement is still written as eleven numbers.
    ConsoleSettings none;
    // The three numbers that could be read are dropped, not kept in part. The show command is
    // written as 0 here, since the change to 9 belongs to parsing.
    ParseWindowPlacementText("1 2 3", none);
    EXPECT_EQ(WindowPlacementText(none), "0 0 0 0 0 0 0 0 0 0 250");
}

TEST(Settings, ViewStylesAreMaskedAndEverythingRoundTrips) {
    mvtest::TempRoot root;
    {
        // The block closes this key before the settings are loaded through their own.
        CRegistryKey key;
        ASSERT_TRUE(key.Create(HKEY_CURRENT_USER, kSettingsKey, KEY_ALL_ACCESS));
        // Out of range on purpose: 6 is binary 110, and keeping the low two bits gives the 2
        // expected below. The 1 stored for the rosters passes through unchanged.
        key.SetDWORDValue("MailboxesIconView", 6);
        key.SetStringValue("ServicesIconView", "1"); // wrong type: the default stays
        key.SetDWORDValue("RostersIconView", 1);
        key.SetStringValue("WindowPlacement", "1 3 0 0 0 0 10 10 500 400 0");
    }
    ConsoleSettings s;
    LoadSettings(s);
    EXPECT_EQ(s.mailboxesView, 2u);
    EXPECT_EQ(s.servicesView, 3u);
    EXPECT_EQ(s.rostersView, 1u);
    EXPECT_TRUE(s.placement.valid);
    EXPECT_EQ(s.leftPaneWidth, 250u);

    // The length is given because the text starts with a zero byte; built from the bare literal
    // the string would be empty. The six bytes are 0, 1 and the four letters.
    s.barState = std::string("\0\1bars", 6);
    // Zero differs from the default of 3, so this shows that a stored 0 is honoured and not taken
    // for a missing value.
    s.servicesView = 0;
    ASSERT_TRUE(SaveSettings(s));
    // A second object, so the values compared can come only from the store or the defaults.
    ConsoleSettings again;
    LoadSettings(again);
    EXPECT_EQ(again.servicesView, 0u);
    EXPECT_EQ(again.barState, s.barState);
    bool found = false;
    DWORD type = 0;
    mvtest::readValue(std::string(kSettingsKey) + "\\Control", "State", &found, &type);
    EXPECT_FALSE(found) << "the helper reads HKLM; the bar state lives in the user's hive";
    CRegistryKey key;
    ASSERT_TRUE(key.Open(HKEY_CURRENT_USER, kSettingsKey, KEY_ALL_ACCESS));
    std::string placement;
    ASSERT_TRUE(key.QueryStringValue("WindowPlacement", placement));
    // The width that was read as 0 is saved as the 250 it was replaced with.
    EXPECT_EQ(placement, "1 3 0 0 0 0 10 10 500 400 250");
}

// ---- The server store

TEST(ServerStore, RegistersOnceIgnoringCaseAndKeepsTypedCase) {
    mvtest::TempRoot root;
    EXPECT_TRUE(EnumerateRegisteredServers().empty());
    ASSERT_TRUE(RegisterServer("Mail1"));
    // Differs from the stored name in case alone, so it counts as the same server. The error code
    // is read straight after, before another call can change it.
    EXPECT_FALSE(RegisterServer("MAIL1"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(RegisterServer(""));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ASSERT_TRUE(RegisterServer("remote1"));
    // The lookup ignores case as well: mail1 finds the entry typed as Mail1.
    ASSERT_TRUE(SetServerComment("mail1", "front office"));
    // Setting a comment must not register a server by the way; the count of two below confirms
    // that no entry was added.
    EXPECT_FALSE(SetServerComment("nobody", "x"));

    std::vector<RegisteredServer> servers = EnumerateRegisteredServers();
    ASSERT_EQ(servers.size(), 2u);
    // A map keeps the checks independent of the order of enumeration. Its keys are case-sensitive,
    // so finding the comment under Mail1 also proves that the typed spelling was stored.
    std::map<std::string, std::string> byName;
    for (const RegisteredServer& s : servers)
        byName[s.name] = s.comment;
    EXPECT_EQ(byName["Mail1"], "front office");
    EXPECT_EQ(byName["remote1"], "") << "no Comment value reads as empty";

    // Removal ignores case too. The second attempt finds nothing and reports that, and remote1 is
    // left as the one entry.
    ASSERT_TRUE(DeregisterServer("MAIL1"));
    EXPECT_FALSE(DeregisterServer("mail1"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(EnumerateRegisteredServers().size(), 1u);
}

// ---- The error box

TEST(ErrorBox, CodeIsDecimalUpTo0xFFFFThenHexWithTheSystemText) {
    std::string domain = "shop.example";
    // The arguments are the error code, the message number and the text to insert. Code 5 is below
    // the limit of 0xFFFF and is shown in decimal.
    std::string five = ReportErrorText(5, 61241, &domain);
    EXPECT_EQ(five.rfind("Could not destroy domain \"shop.example\".\nError: 5\n", 0), 0u) << five;
    // The expected header has one newline more than the prefix checked above, so an empty system
    // text followed by a line end would not pass.
    EXPECT_GT(five.size(),
              std::string("Could not destroy domain \"shop.example\".\nError: 5\n\n").size())
        << "the system text of 5 follows";
    EXPECT_EQ(five.back(), '\n');
    // "Error: 5\n" is 9 characters long, so adding 9 to where it is found leaves just the system
    // text. The inner loop measures each line without its newline. As the text was checked to end
    // in a newline, no last piece escapes the test.
    for (const std::string& line : {five.substr(five.find("Error: 5\n") + 9)})
        for (size_t start = 0, end; (end = line.find('\n', start)) != std::string::npos;
             start = end + 1)
            EXPECT_LE(end - start, 50u) << "system text lines are wrapped at 50";

    // This code lies above 0xFFFF, so it is shown in hexadecimal with its 0x prefix. The message
    // takes no insert.
    std::string limit = ReportErrorText(MailboxLimitReached, 61233);
    EXPECT_EQ(limit.rfind("Could not initialise mailbox manager.\nError: 0xE0100001\n", 0), 0u)
        << limit;

    // The inserts fill the message in the order given: the synonym first, then the domain it
    // stands for.
    Message warning = Warning(61311, {"alias.example", "main.example"});
    EXPECT_EQ(MessageText(warning),
              "\"alias.example already exists as a synonym for \"main.example\".");
    // Without inserts a doubled percent sign still shrinks to one, while %1 stays in the text as
    // it is.
    EXPECT_EQ(FormatInserts("100%% of %1", nullptr), "100% of %1");
}

// ---- Leaves by format version

TEST(Leaves, FormatVersionDecidesWhichLeavesShow) {
    // Joins the row texts with commas, so one comparison covers which leaves are present and in
    // what order.
    auto texts = [](LeafGroup group, DWORD version) {
        std::string all;
        for (const LeafRow& row : LeavesFor(group, version))
            all += std::string(all.empty() ? "" : ",") + row.text;
        return all;
    };
    const std::string base = "Directories,Security,Misc,Aliases,Routes,Expiry,AccessKeys,Logs,"
                             "Schedules,Services,Plugins";
    // Differs from base in two leaves: Quotas after Routes, and Agents after Expiry.
    const std::string full = "Directories,Security,Misc,Aliases,Routes,Quotas,Expiry,Agents,"
                             "AccessKeys,Logs,Schedules,Services,Plugins";
    // Versions 0 and 1 show the same leaves. Version 2 adds Schedule Management and Time of Day
    // Schedule, and version 3 adds Database Log, Quotas and Agents.
    struct Case {
        DWORD version;
        std::string configuration, logs, schedules;
    } cases[] = {
        {0, base, "File Log,Server Log Flags,Operation Log Flags,Error Log Flags,Expiry Log Flags",
         "Elapsed Time Schedule"},
        {1, base, "File Log,Server Log Flags,Operation Log Flags,Error Log Flags,Expiry Log Flags",
         "Elapsed Time Schedule"},
        {2, base, "File Log,Server Log Flags,Operation Log Flags,Error Log Flags,Expiry Log Flags",
         "Schedule Management,Elapsed Time Schedule,Time of Day Schedule"},
        {3, full,
         "Database Log,File Log,Server Log Flags,Operation Log Flags,Error Log Flags,Expiry Log "
         "Flags",
         "Schedule Management,Elapsed Time Schedule,Time of Day Schedule"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(texts(LeafGroup::Configuration, c.version), c.configuration) << c.version;
        EXPECT_EQ(texts(LeafGroup::Logs, c.version), c.logs) << c.version;
        EXPECT_EQ(texts(LeafGroup::Schedules, c.version), c.schedules) << c.version;
    }
}

// ---- A server: facts, domains

class ServerRules : public ::testing::Test {
  protected:
    // The three managers are started before the server is opened, and TearDown undoes this in
    // reverse. Each manager gets an init block of its own with the block size and interface
    // version filled in.
    void SetUp() override {
        plugins_ = std::make_unique<mvtest::PluginFolder>(
            std::vector<std::string>{"Cofferplug0", "Rosterplug1"});
        mvtest::seedServer({"Outbearer\\Parameters"}, "main.example");
        ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        ASSERT_TRUE(InitDomainManager(&block));
        ManagerInitBlock mailboxes{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0,
                                   nullptr};
        ASSERT_TRUE(InitMailboxManager(&mailboxes));
        ManagerInitBlock lists{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        ASSERT_TRUE(InitMailingListManager(&lists)) << GetLastError();
        // The result holds either a handle or a failure. The fixture keeps the handle and must
        // close it itself.
        Connection c = ConnectServer("");
        ASSERT_NE(c.handle, nullptr);
        server_ = c.handle;
    }
    void TearDown() override {
        // server_ is null if SetUp stopped early; TearDown runs even then.
        if (server_ != nullptr)
            CloseMailServer(server_);
        TermMailingListManager();
        TermMailboxManager();
        TermDomainManager();
    }
    mvtest::TempRoot root_;
    std::unique_ptr<mvtest::PluginFolder> plugins_;
    ServerHandle* server_ = nullptr;
};

TEST_F(ServerRules, PluginMasksFollowTheFormatVersion) {
    // Under version 3 the masks decide: 5 is binary 101 and shows rosters 0 and 2, while 63 has
    // six bits set and shows mailboxes 0 to 5. A mask of the wrong type counts as 0 and shows
    // none. With version 2 or no version both masks read as 0, yet a fixed set appears: mailboxes
    // 0 to 2 and rosters 0 to 3.
    struct Case {
        const char* version; // RegistryFormatVersion, null: missing
        const char* roster;  // RosterPluginsLoaded as DWORD, "sz" a string, null missing
        DWORD mailboxMask, rosterMask;
        const char* mailboxShown; // numbers 0-5 shown
        const char* rosterShown;
    } cases[] = {
        {"3", "5", 63, 5, "012345", "02"},
        {"3", "sz", 63, 0, "012345", ""},
        {nullptr, "5", 0, 0, "012", "0123"},
        {"2", "5", 0, 0, "012", "0123"},
    };
    std::string product = mvtest::productKey();
    // The cases share one product key, so each must overwrite or remove what the one before it
    // left there.
    for (const Case& c : cases) {
        if (c.version != nullptr) {
            mvtest::setDword(product, "RegistryFormatVersion", std::stoul(c.version));
        } else {
            HKEY key = nullptr;
            ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, product.c_str(), 0, KEY_ALL_ACCESS, &key),
                      0);
            // The earlier cases stored version 3, so the value has to be deleted for this case to
            // find it missing.
            RegDeleteValue(key, "RegistryFormatVersion");
            RegCloseKey(key);
        }
        // Stores the same digit as a string, so the type alone separates this case from the one
        // with mask 5.
        if (std::string(c.roster) == "sz")
            mvtest::setString(product, "RosterPluginsLoaded", "5");
        else
            mvtest::setDword(product, "RosterPluginsLoaded", std::stoul(c.roster));
        ServerFacts facts;
        // An empty result means the facts were read; a message means the server is refused.
        EXPECT_FALSE(ReadServerFacts(server_, facts).has_value());
        EXPECT_EQ(facts.mailboxMask, c.mailboxMask) << c.roster;
        EXPECT_EQ(facts.rosterMask, c.rosterMask) << c.roster;
        std::string mailbox, roster;
        for (DWORD n = 0; n < 6; ++n) {
            // Asks for each number from 0 to 5 and collects those shown as digits, so "02" means
            // plug-ins 0 and 2.
            if (HasMailboxPlugin(facts, n))
                mailbox += char('0' + n);
            if (HasRosterPlugin(facts, n))
                roster += char('0' + n);
        }
        EXPECT_EQ(mailbox, c.mailboxShown) << (c.version ? c.version : "missing");
        EXPECT_EQ(roster, c.rosterShown) << (c.version ? c.version : "missing");
    }
    // One above the highest version used in the cases. It is refused with a message instead of
    // being treated like version 3.
    mvtest::setDword(product, "RegistryFormatVersion", 4);
    ServerFacts facts;
    std::optional<Message> refusal = ReadServerFacts(server_, facts);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->id, 59228u);
}

TEST_F(ServerRules, ConnectingWithoutTheProductIsNotInstalled) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, MV_SERVICES_KEY, 0, KEY_ALL_ACCESS, &key), 0);
    // Removes the product's whole key tree from the private root. The fixture's handle was opened
    // earlier and is still closed in TearDown.
    ASSERT_EQ(RegDeleteTree(key, "Outbearer"), 0);
    RegCloseKey(key);
    Connection c = ConnectServer("");
    EXPECT_EQ(c.handle, nullptr);
    ASSERT_TRUE(c.failure.has_value());
    EXPECT_EQ(c.failure->id, 61218u);
    EXPECT_FALSE(c.failure->withCode) << "not installed is told without a code";

    // The failed result can be overwritten because it holds no handle to close. This failure does
    // carry a code, 53, so the two kinds of refusal differ in their text.
    c = ConnectServer("bad host name");
    ASSERT_TRUE(c.failure.has_value());
    EXPECT_EQ(MessageText(*c.failure)
                  .rfind("Cannot connect to mail server on bad host name.\nError: 53\n", 0),
              0u)
        << MessageText(*c.failure);
}

TEST_F(ServerRules, NamingADomain) {
    ASSERT_TRUE(CreateDomain(server_, "shop.example"));
    DomainHandle* shop = OpenDomain(server_, "shop.example");
    ASSERT_NE(shop, nullptr);
    // Synonyms are added through the open handle of their target. The second is a pattern, which
    // the case x.masked.example is meant to run into.
    ASSERT_TRUE(CreateDomainSynonym(shop, "alias.example"));
    ASSERT_TRUE(CreateDomainSynonym(shop, "*.masked.example"));
    CloseDomain(shop);

    // Accepted names come back in lower case. A new node whose name is refused or cancelled is to
    // be removed, while cancelling on the default domain leaves its node alone. Each kind of clash
    // has its own message: 61238 for a domain, 61311 for a synonym, 61314 for a synonym pattern
    // and 61235 for a malformed name.
    struct Case {
        const char* typed; // null: cancelled
        bool isDefault, isNew;
        bool accept, remove;
        unsigned message; // 0: none
        const char* name;
    } cases[] = {
        {"Sales.Example", false, true, true, false, 0, "sales.example"},
        {"bad name!", false, true, false, true, 61235, "bad name!"},
        {"SHOP.example", false, true, false, true, 61238, "shop.example"},
        {"alias.example", false, true, false, true, 61311, "alias.example"},
        {"x.masked.example", false, true, false, true, 61314, "x.masked.example"},
        {nullptr, false, true, false, true, 0, ""},
        {"", false, true, false, true, 0, ""},
        {nullptr, true, false, false, false, 0, ""},
        {"Main2.Example", true, false, true, false, 0, "main2.example"},
    };
    for (const Case& c : cases) {
        // NameDomain does the work as well as the checking: accepting Sales.Example creates that
        // domain, and accepting Main2.Example renames the default one. The checks after the loop
        // rely on both.
        NamingOutcome out = NameDomain(server_, c.typed, c.isDefault, c.isNew);
        std::string label = c.typed != nullptr ? c.typed : "(cancelled)";
        EXPECT_EQ(out.accept, c.accept) << label;
        EXPECT_EQ(out.removeNode, c.remove) << label;
        // The message is optional, so 0 stands for none and the two can be compared as numbers.
        EXPECT_EQ(out.message ? out.message->id : 0u, c.message) << label;
        if (c.accept) {
            EXPECT_EQ(out.name, c.name) << label;
        }
    }
    // The synonym's message names its target.
    NamingOutcome synonym = NameDomain(server_, "alias.example", false, true);
    EXPECT_EQ(MessageText(*synonym.message),
              "\"alias.example already exists as a synonym for \"shop.example\".");
    std::vector<std::string> domains = ListDomains(server_);
    ASSERT_FALSE(domains.empty());
    EXPECT_EQ(domains[0], "main2.example") << "the default domain comes first, renamed";
    EXPECT_NE(std::find(domains.begin(), domains.end(), "sales.example"), domains.end());
    // Asks the domain manager directly, to show that the new default name was stored and not
    // merely listed.
    char stored[257] = "";
    ASSERT_TRUE(GetDefaultDomainName(server_, stored, sizeof stored));
    EXPECT_STREQ(stored, "main2.example");
}

TEST_F(ServerRules, DeletingADomainKeepsItUnlessItIsEmptyAndGone) {
    ASSERT_TRUE(CreateDomain(server_, "full.example"));
    // One mailbox is enough to make the domain count as not empty.
    ASSERT_TRUE(CreateMailbox(server_, "alice", 0, "full.example")) << GetLastError();
    ASSERT_TRUE(CreateDomain(server_, "empty.example"));

    // Deleting takes two steps: this check says whether to go on, and DestroyDomainNamed then does
    // the removal. Here the check stops it, with a message for a domain still in use.
    DeletionOutcome full = CheckDomainEmpty(server_, "full.example");
    EXPECT_FALSE(full.go);
    ASSERT_TRUE(full.message.has_value());
    EXPECT_EQ(full.message->id, 61242u);

    // A count that fails keeps the domain and says why, with the code.
    DeletionOutcome unknown = CheckDomainEmpty(server_, "ghost.example");
    // No domain of this name was created. A failed count must not pass for a count of zero, or the
    // deletion would go ahead.
    EXPECT_FALSE(unknown.go);
    ASSERT_TRUE(unknown.message.has_value());
    EXPECT_EQ(unknown.message->id, 61241u);
    EXPECT_TRUE(unknown.message->withCode);
    EXPECT_NE(unknown.message->code, 0u);

    DeletionOutcome empty = CheckDomainEmpty(server_, "empty.example");
    // An empty domain gives leave to go on without a message. The check itself removes nothing, so
    // the domain is still there for the next call to destroy.
    EXPECT_TRUE(empty.go);
    EXPECT_FALSE(empty.message.has_value());
    DeletionOutcome gone = DestroyDomainNamed(server_, "empty.example");
    EXPECT_TRUE(gone.removeNode);
    EXPECT_FALSE(gone.message.has_value());

    // Gone already: the node goes after the warning.
    DeletionOutcome again = DestroyDomainNamed(server_, "empty.example");
    EXPECT_TRUE(again.removeNode);
    ASSERT_TRUE(again.message.has_value());
    EXPECT_EQ(again.message->id, 61240u);

    // Any other failure keeps the node.
    DeletionOutcome refused = DestroyDomainNamed(server_, "../escape");
    // This name fails with something other than a missing domain, so the node stays. The message
    // is 61241 with its code, the same as for a failed count, whereas the missing domain above
    // gave 61240.
    EXPECT_FALSE(refused.removeNode);
    ASSERT_TRUE(refused.message.has_value());
    EXPECT_EQ(refused.message->id, 61241u);
    EXPECT_TRUE(refused.message->withCode);
}

} // namespace
