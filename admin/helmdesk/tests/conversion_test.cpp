// Old-style domains without a display: reading, offering and writing back
// DomainNamesAreLocal, and the four conversions over a private root.
#include <dlfcn.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/helmdesk/model/domain_conversion.h"
#include "basekit.h"
#include "mervane.h"
#include "testkit/testkit.h"

// A hive that refuses one key creation on demand: this definition takes the
// place of the platform's for every library in this test program and passes
// through to it until a test arms the failure.
namespace {
// The replacement function clears this flag as it reads it, so arming it once fails a single key
// creation and later calls pass through again.
std::atomic<bool> failNextKeyCreation{false};
} // namespace

extern "C" LONG RegCreateKeyEx(HKEY parent, LPCSTR subKey, DWORD reserved, LPSTR keyClass,
                               DWORD options, REGSAM access, void* security, PHKEY result,
                               LPDWORD disposition) {
    using Real = LONG (*)(HKEY, LPCSTR, DWORD, LPSTR, DWORD, REGSAM, void*, PHKEY, LPDWORD);
    // RTLD_NEXT looks for the symbol in the libraries after this program, which yields the
    // platform's function. A plain lookup could find this definition again and recurse without
    // end. The static keeps the address, so the search runs once.
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "RegCreateKeyEx"));
    // exchange reads and disarms in one atomic step, so two threads creating keys at once cannot
    // both be refused. The refused call returns without touching result or disposition.
    if (failNextKeyCreation.exchange(false))
        return ERROR_ACCESS_DENIED;
    return real(parent, subKey, reserved, keyClass, options, access, security, result, disposition);
}

namespace {

using namespace helmdesk;

// Builds the REG_MULTI_SZ form: a zero after each name and one more at the end. {"c.test"} becomes
// 8 bytes, six letters and two zeros, and an empty list becomes a single zero byte.
std::string multi(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names)
        out += name + '\0';
    return out + '\0';
}

// The fixture shares its name with the enum in helmdesk. Inside the tests the class name is found
// first, which is why they spell out helmdesk::Conversion for an action.
class Conversion : public ::testing::Test {
  protected:
    void SetUp() override {
        plugins_ = std::make_unique<mvtest::PluginFolder>(
            std::vector<std::string>{"Cofferplug0", "Rosterplug1"});
        mvtest::seedServer({"Outbearer\\Parameters"}, "main.example");
        ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        ASSERT_TRUE(InitDomainManager(&block));
        server_ = OpenMailServer("");
        ASSERT_NE(server_, nullptr);
    }
    // GoogleTest runs TearDown even when an ASSERT in SetUp failed, so server_ may still be null
    // here. The handle is closed before the manager it came from is ended.
    void TearDown() override {
        if (server_ != nullptr)
            CloseMailServer(server_);
        TermDomainManager();
    }
    // Writes the raw value without WriteOldStyleNames, so the reading tests do not depend on the
    // writer. The size includes the closing zeros.
    void storeNames(const std::vector<std::string>& names) {
        std::string data = multi(names);
        mvtest::setValue(mvtest::productKey(), "DomainNamesAreLocal", REG_MULTI_SZ, data.data(),
                         static_cast<DWORD>(data.size()));
    }
    // The stored alias table as "alias=target" rows, in order.
    std::vector<std::string> aliases() const {
        // Loads through a handle of its own rather than server_, so the rows come from a fresh
        // load of the table. The list is freed while that handle is still open.
        std::vector<std::string> rows;
        ServerHandle* other = OpenMailServer("");
        AliasMappingNode* first = LoadAliasMapping(other);
        for (AliasMappingNode* node = first; node != nullptr; node = node->Next)
            rows.push_back(std::string(node->Alias) + "=" + node->MappedTo);
        FreeAliasMapping(first);
        CloseMailServer(other);
        return rows;
    }
    // Saves a list of one node, which replaces the whole table: a second call leaves its own row
    // and drops the first. The braces zero the node, so Next is null and the list ends there.
    void storeAlias(const char* alias, const char* target) {
        ServerHandle* other = OpenMailServer("");
        AliasMappingNode node{};
        CopyStringBounded(node.Alias, alias, sizeof node.Alias);
        CopyStringBounded(node.MappedTo, target, sizeof node.MappedTo);
        ASSERT_TRUE(SaveAliasMapping(other, &node));
        CloseMailServer(other);
    }
    static std::vector<std::string> texts(const ConversionOutcome& outcome) {
        std::vector<std::string> out;
        for (const Message& m : outcome.messages)
            out.push_back(MessageText(m));
        return out;
    }

    // Members are destroyed in reverse order, so the private root outlives the plug-in folder.
    mvtest::TempRoot root_;
    std::unique_ptr<mvtest::PluginFolder> plugins_;
    ServerHandle* server_ = nullptr;
};

TEST_F(Conversion, NamesAreReadOfferedWithoutTheDefaultAndWrittenBack) {
    storeNames({"a.test", "MAIN.example", "b.test"});
    std::vector<std::string> names;
    ASSERT_TRUE(ReadOldStyleNames(server_, names));
    EXPECT_EQ(names, (std::vector<std::string>{"a.test", "MAIN.example", "b.test"}));
    // The default domain is main.example and the stored name is MAIN.example, so leaving it out
    // takes a comparison that ignores case. The read above still returns it as stored.
    EXPECT_EQ(OfferedNames(server_, names), (std::vector<std::string>{"a.test", "b.test"}));

    // Longer than the first read's 4096 bytes.
    std::vector<std::string> many;
    // Each name has 19 characters and its zero, 20 bytes, so 300 names and the final zero make
    // 6001 bytes. A read that stopped at its first buffer would lose the tail.
    for (int i = 0; i < 300; ++i)
        many.push_back("old-style-" + std::to_string(1000 + i) + ".test");
    storeNames(many);
    ASSERT_TRUE(ReadOldStyleNames(server_, names));
    EXPECT_EQ(names, many);

    ASSERT_TRUE(WriteOldStyleNames(server_, {"c.test"}));
    DWORD type = 0;
    EXPECT_EQ(mvtest::readValue(mvtest::productKey(), "DomainNamesAreLocal", nullptr, &type),
              multi({"c.test"}));
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    ASSERT_TRUE(WriteOldStyleNames(server_, {}));
    EXPECT_EQ(mvtest::readValue(mvtest::productKey(), "DomainNamesAreLocal"), std::string(1, '\0'))
        << "an empty list is one zero byte";
    // The single zero byte must read back as no names, not as one empty name.
    ASSERT_TRUE(ReadOldStyleNames(server_, names));
    EXPECT_TRUE(names.empty());
}

TEST_F(Conversion, EachActionHandlesItsNameOrKeepsIt) {
    // Created up front so that both the domain and the synonym action meet a name already in use.
    // The first counts that as handled, the second keeps the name.
    ASSERT_TRUE(CreateDomain(server_, "shop.test"));
    struct Case {
        helmdesk::Conversion action;
        const char* name;
        bool handled;
        std::vector<std::string> texts; // each a prefix of a message shown, in order
    } cases[] = {
        {helmdesk::Conversion::VirtualDomains, "new.test", true, {}},
        {helmdesk::Conversion::VirtualDomains,
         "shop.test",
         true,
         {"Domain \"shop.test\" already exists."}},
        {helmdesk::Conversion::Synonyms, "syn.test", true, {}},
        {helmdesk::Conversion::Synonyms,
         "shop.test",
         false,
         {"Could not create synonym \"shop.test\".\nError: 1356\n", // ERROR_DOMAIN_EXISTS
          "Some domains could not be converted."}},
        {helmdesk::Conversion::Delete, "gone.test", true, {}},
        {helmdesk::Conversion::VirtualDomains,
         "bad/name.test",
         false,
         {"Cannot create new domain \"bad/name.test\"\nError: ",
          "Some domains could not be converted."}},
    };
    // One converter serves the whole table, so what an earlier row creates is still there for the
    // later ones.
    DomainConverter converter(server_, 3);
    for (const Case& c : cases) {
        ConversionOutcome outcome = converter.Apply(c.action, {c.name});
        EXPECT_EQ(outcome.handled, std::vector<bool>{c.handled}) << c.name;
        std::vector<std::string> shown = texts(outcome);
        // A fatal check, because the loop below indexes both lists with the same i.
        ASSERT_EQ(shown.size(), c.texts.size()) << c.name;
        // rfind with position 0 matches only at the start, so this is a prefix test. It leaves
        // room for the system's error text after the code.
        for (size_t i = 0; i < shown.size(); ++i)
            EXPECT_EQ(shown[i].rfind(c.texts[i], 0), 0u) << shown[i];
    }
    EXPECT_TRUE(mvtest::keyExists(mvtest::productKey("Domains\\new.test")));
    DomainHandle* synonym = OpenDomain(server_, "syn.test");
    EXPECT_NE(synonym, nullptr) << "a synonym of the default domain";
    if (synonym != nullptr)
        CloseDomain(synonym);
    DomainHandle* gone = OpenDomain(server_, "gone.test");
    EXPECT_EQ(gone, nullptr) << "Delete changes nothing but the list";
    // None of the actions in the table may touch the alias table.
    EXPECT_TRUE(aliases().empty());
    EXPECT_FALSE(DomainConverter(server_, 2).SynonymsAllowed());
    EXPECT_TRUE(DomainConverter(server_, 3).SynonymsAllowed());
}

TEST_F(Conversion, AliasesGoAtTheHeadInListOrderOverTheTableStoredNow) {
    storeAlias("a@x.test", "ann@x.test");
    DomainConverter converter(server_, 3);
    storeAlias("tool@x.test", "tom@x.test"); // the alias tool, after the dialog opened
    // Taken after both storeAlias calls, so the later difference counts the converter's saves
    // alone.
    DWORD before = mvtest::readDword(mvtest::productKey("Aliases"), "ConfigVersion");
    ConversionOutcome outcome =
        converter.Apply(helmdesk::Conversion::Aliases, {"one.test", "two.test"});
    EXPECT_EQ(outcome.handled, (std::vector<bool>{true, true}));
    EXPECT_TRUE(outcome.messages.empty());
    // Each name is put in front of the rows before it: one.test goes ahead of the tool's row, then
    // two.test ahead of one.test.
    EXPECT_EQ(aliases(),
              (std::vector<std::string>{"*@two.test=*", "*@one.test=*", "tool@x.test=tom@x.test"}));
    EXPECT_EQ(mvtest::readDword(mvtest::productKey("Aliases"), "ConfigVersion"), before + 1)
        << "saved once";
}

TEST_F(Conversion, AFailedAliasLoadConvertsNothingAndSavesNothing) {
    storeAlias("a@x.test", "ann@x.test");
    DWORD before = mvtest::readDword(mvtest::productKey("Aliases"), "ConfigVersion");
    DomainConverter converter(server_, 3);
    // Armed last, since storeAlias or the converter's construction could otherwise use up the
    // failure.
    failNextKeyCreation = true; // the load's open of the table; a save would work
    ConversionOutcome outcome =
        converter.Apply(helmdesk::Conversion::Aliases, {"one.test", "two.test"});
    // The flag clears itself when a key creation is refused. If it were still set, the conversion
    // would never have reached the table.
    EXPECT_FALSE(failNextKeyCreation) << "the load was tried";
    // Disarmed even if the check above failed, so that aliases() below and later tests do not meet
    // the refusal.
    failNextKeyCreation = false;
    EXPECT_EQ(outcome.handled, (std::vector<bool>{false, false}));
    std::vector<std::string> shown = texts(outcome);
    // Two names stay unconverted but one message covers them. Its code 5 is the
    // ERROR_ACCESS_DENIED returned by the replaced function.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].rfind("Some domains could not be converted.\nError: 5\n", 0), 0u)
        << shown[0];
    EXPECT_EQ(aliases(), std::vector<std::string>{"a@x.test=ann@x.test"});
    EXPECT_EQ(mvtest::readDword(mvtest::productKey("Aliases"), "ConfigVersion"), before)
        << "nothing saved";
}

} // namespace
