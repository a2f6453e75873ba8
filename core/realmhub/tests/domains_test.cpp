// Manager initialisation, the default domain, opening, enumeration, creation and destruction.
#include "core/realmhub/tests/realmhub_fixture.h"

namespace {

// Exercises the domain manager from start-up to shutdown: how names resolve, enumerate, get
// created, get destroyed and become the default. Except for the first test, each one starts from
// the fixture's seeded server, whose default domain is "main.test", acts through server_, and then
// checks the outcome through the manager, the registry or both. Several tests sample the domains
// counter after their setup, to prove that a success moves it by one and a refusal leaves it
// alone. The last error is read straight after the failing call, before another call can replace
// it.
std::vector<std::string> enumerate(ServerHandle* server, BOOL includeDefault) {
    std::vector<std::string> names;
    DomainEnumeration* e = StartDomainEnumeration(server, includeDefault);
    EXPECT_NE(nullptr, e);
    if (e == nullptr)
        return names;
    char name[MV_DOMAIN_NAME_SIZE];
    DWORD length = sizeof name;
    while (FindNextDomain(e, name, &length)) {
        names.emplace_back(name);
        // The length is both input and output. The call has replaced the capacity with the length
        // of the name it returned, so without this reset a longer name coming next would fail with
        // ERROR_MORE_DATA.
        length = sizeof name;
    }
    // Any failure ends the loop above, so this separates reaching the end from stopping early on
    // an error.
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
    EXPECT_TRUE(CloseDomainEnumeration(e));
    return names;
}

} // namespace

// Runs without the fixture, whose SetUp also initialises the manager and would add one to the
// counts checked at the end.
TEST(RealmhubInit, InitBlockTagsAndCounting) {
    // The size tag is 24 where 20 is accepted. The 7 is a marker in Version, so an untouched block
    // can be recognised after the failure.
    ManagerInitBlock wrongSize{24, 2, 7, 0, nullptr};
    EXPECT_FALSE(InitDomainManager(&wrongSize));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(7u, wrongSize.Version); // nothing set
    EXPECT_EQ(nullptr, wrongSize.PropertyRules);

    ManagerInitBlock wrongVersion{20, 3, 7, 0, nullptr};
    EXPECT_FALSE(InitDomainManager(&wrongVersion));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    // With the size tag accepted, Version is filled in even though the call fails: the 7 has
    // become 2, and the caller can read which version is supported.
    EXPECT_EQ(2u, wrongVersion.Version);
    EXPECT_FALSE(InitDomainManager(nullptr));

    ManagerInitBlock block{20, 2, 0, 0, nullptr};
    ASSERT_TRUE(InitDomainManager(&block));
    // The second call raises the count to 2. TermDomainManager returns what is left, so the calls
    // below give 1, then 0, and then stay at 0.
    ASSERT_TRUE(InitDomainManager(&block));
    EXPECT_EQ(2u, block.Version);
    ASSERT_NE(nullptr, block.PropertyRules);
    int rows = 0;
    std::vector<std::string> readOnly;
    // The table has no stored length; it ends at a row whose Name is null. With 45 rows, the last
    // usable index is 44.
    for (const PropertyRule* r = block.PropertyRules; r->Name != nullptr; ++r, ++rows) {
        if (!r->Writable)
            readOnly.emplace_back(r->Name);
    }
    EXPECT_EQ(45, rows);
    EXPECT_STREQ("RegKeyName", block.PropertyRules[0].Name);
    EXPECT_STREQ("DomUsrSetAutoReply", block.PropertyRules[44].Name);
    EXPECT_EQ((std::vector<std::string>{"RegKeyName", "DomainName", "DomainName2", "PostMaster"}),
              readOnly);
    EXPECT_EQ(1u, TermDomainManager());
    EXPECT_EQ(0u, TermDomainManager());
    EXPECT_EQ(0u, TermDomainManager()); // never below zero
}

TEST_F(RealmhubTest, DefaultDomainSpellingsOpenTheProductKey) {
    // Null, the empty string and the default's name in any case must all reach the same domain.
    // Its DomainName and RegKeyName are empty, and only DomainName2 carries the real name.
    for (const char* name : {static_cast<const char*>(nullptr), "", "main.test", "MAIN.Test"}) {
        SCOPED_TRACE(name ? name : "(null)");
        EXPECT_EQ("", property(name, "DomainName"));
        EXPECT_EQ("", property(name, "RegKeyName"));
        EXPECT_EQ("main.test", property(name, "DomainName2"));
        EXPECT_EQ("postmaster@main.test", property(name, "PostMaster"));
    }
    // The default domain's values are the product key's own.
    mvtest::setDword(MV_PRODUCT_KEY, "NoClientAccess", 1);
    EXPECT_TRUE(IsDomainSuspended(server_, "Main.Test", TRUE));
}

TEST_F(RealmhubTest, CreatedDomainKeepsItsCaseAndEnumeratesAfterTheDefault) {
    DWORD before = domainsCounter();
    create("Example.ORG");
    EXPECT_EQ(before + 1, domainsCounter());
    EXPECT_EQ(
        1u, mvtest::readDword(mvtest::productKey("Domains\\Example.ORG"), "UseSvrRemoteSecurity"));

    // Lookups ignore case, but the answers carry the spelling given at creation, not the one used
    // to open the domain.
    EXPECT_EQ("Example.ORG", property("EXAMPLE.org", "DomainName"));
    EXPECT_EQ("Domains\\Example.ORG", property("example.org", "RegKeyName"));
    EXPECT_EQ("postmaster@Example.ORG", property("example.org", "PostMaster"));

    create("alpha.test");
    // The default comes first when asked for, and the others follow in an order that ignores case.
    // Creation order would put "Example.ORG" first, and so would a byte comparison, since 'E'
    // sorts before 'a'.
    EXPECT_EQ((std::vector<std::string>{"main.test", "alpha.test", "Example.ORG"}),
              enumerate(server_, TRUE));
    EXPECT_EQ((std::vector<std::string>{"alpha.test", "Example.ORG"}), enumerate(server_, FALSE));
}

TEST_F(RealmhubTest, FindNextDomainBufferRules) {
    create("example.org");
    DomainEnumeration* e = StartDomainEnumeration(server_, TRUE);
    ASSERT_NE(nullptr, e);
    char name[64];
    DWORD length = 5; // "main.test" needs 10 with its NUL
    EXPECT_FALSE(FindNextDomain(e, name, &length));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    // On ERROR_MORE_DATA the length becomes the size needed: nine characters of "main.test" and
    // the NUL make 10.
    EXPECT_EQ(10u, length);
    length = sizeof name;
    ASSERT_TRUE(FindNextDomain(e, name, &length));
    EXPECT_EQ(10u, length); // the default's length counts its NUL
    length = 3;
    EXPECT_FALSE(FindNextDomain(e, name, &length));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    length = sizeof name; // the entry that did not fit comes again
    ASSERT_TRUE(FindNextDomain(e, name, &length));
    EXPECT_STREQ("example.org", name);
    // Other domains report their length without the NUL: 11 for "example.org", where the nine
    // characters of the default gave 10.
    EXPECT_EQ(11u, length);
    // Both entries have been read by now, so a null buffer is reported ahead of
    // ERROR_NO_MORE_ITEMS.
    EXPECT_FALSE(FindNextDomain(e, nullptr, &length));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_TRUE(CloseDomainEnumeration(e));
    EXPECT_FALSE(CloseDomainEnumeration(nullptr));
}

TEST_F(RealmhubTest, CreateDomainRefusalsWriteNothing) {
    create("example.org");
    writeSynonym("*.masked.test", "example.org");
    writeSynonym("exact.test", "example.org");
    // Sampled after the setup, because create() itself moves the counter.
    DWORD counter = domainsCounter();
    struct Case {
        const char* name;
        DWORD error;
    } cases[] = {
        {nullptr, ERROR_INVALID_PARAMETER},       {"", ERROR_INVALID_PARAMETER},
        {"MAIN.test", ERROR_INVALID_PARAMETER},   {"..", ERROR_INVALID_DOMAINNAME},
        {".hidden", ERROR_INVALID_DOMAINNAME},    {"a/b", ERROR_INVALID_DOMAINNAME},
        {"..\\evil", ERROR_INVALID_DOMAINNAME},   {"tab\there", ERROR_INVALID_DOMAINNAME},
        {"a..b.test", ERROR_INVALID_DOMAINNAME},  {"-dash.test", ERROR_INVALID_DOMAINNAME},
        {"dash-.test", ERROR_INVALID_DOMAINNAME}, {"bad name", ERROR_INVALID_DOMAINNAME},
        {"star*.test", ERROR_INVALID_DOMAINNAME}, {"trailing.", ERROR_INVALID_DOMAINNAME},
        {"EXAMPLE.org", ERROR_ALREADY_EXISTS},    {"host.masked.test", ERROR_ALREADY_EXISTS},
        {"Exact.Test", ERROR_ALREADY_EXISTS},
    };
    // The default's name is refused as a bad parameter in any case, and malformed names get their
    // own error. A name already taken by a domain, an exact synonym or a mask gives
    // ERROR_ALREADY_EXISTS: "host.masked.test" falls under "*.masked.test".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_FALSE(CreateDomain(server_, c.name));
        EXPECT_EQ(c.error, GetLastError());
    }
    EXPECT_EQ(counter, domainsCounter());
    EXPECT_EQ((std::vector<std::string>{"example.org"}), enumerate(server_, FALSE));
}

TEST_F(RealmhubTest, OpenDomainErrors) {
    struct Case {
        const char* name;
        DWORD error;
    } cases[] = {
        {"nowhere.test", ERROR_NO_SUCH_DOMAIN},
        {"*.test", ERROR_INVALID_DOMAINNAME}, // masks never open by their own name
        {"-x-.", ERROR_INVALID_DOMAINNAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nullptr, OpenDomain(server_, c.name));
        EXPECT_EQ(c.error, GetLastError());
    }
    EXPECT_EQ(nullptr, OpenDomain(nullptr, "x.test"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(CloseDomain(nullptr));
    EXPECT_EQ(nullptr, GetDomainMailServerHandle(nullptr));
    // A null name opens the default domain, while a null server is an error. The domain handle
    // remembers the server it was opened from.
    DomainHandle* domain = OpenDomain(server_, nullptr);
    ASSERT_NE(nullptr, domain);
    EXPECT_EQ(server_, GetDomainMailServerHandle(domain));
    EXPECT_TRUE(CloseDomain(domain));
}

TEST_F(RealmhubTest, DestroyDomainKeepsOneWithMailboxesAndDropsItsSynonyms) {
    create("example.org");
    create("other.org");
    mvtest::createKey(mvtest::productKey("Domains\\example.org\\MailUsers\\bob"));
    writeSynonym("mail.example.org", "EXAMPLE.ORG"); // any case of the data
    writeSynonym("*.example.org", "example.org");
    writeSynonym("mail.other.org", "other.org");
    DWORD counter = domainsCounter();

    EXPECT_FALSE(DestroyDomain(server_, "example.org"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DIR_NOT_EMPTY), GetLastError());
    EXPECT_TRUE(mvtest::keyExists(mvtest::productKey("Domains\\example.org\\MailUsers\\bob")));
    // The refusal must come before any synonym is removed, so all three are still there.
    EXPECT_EQ(3u, valueNames(mvtest::productKey("DomainSynonyms")).size());
    EXPECT_EQ(counter, domainsCounter());

    // Once the mailbox is gone, the empty MailUsers key goes with the domain.
    ASSERT_EQ(ERROR_SUCCESS,
              RegDeleteKey(HKEY_LOCAL_MACHINE,
                           mvtest::productKey("Domains\\example.org\\MailUsers\\bob").c_str()));
    EXPECT_TRUE(DestroyDomain(server_, "Example.Org")) << GetLastError();
    EXPECT_FALSE(mvtest::keyExists(mvtest::productKey("Domains\\example.org")));
    // Both synonyms that led to example.org are gone, including the one whose target was written
    // in capitals. The one for other.org stays.
    EXPECT_EQ((std::vector<std::string>{"mail.other.org"}),
              valueNames(mvtest::productKey("DomainSynonyms")));
    // The key and its two synonyms count as a single change, not one for each removal.
    EXPECT_EQ(counter + 1, domainsCounter());

    struct Case {
        const char* name;
        DWORD error;
    } cases[] = {{nullptr, ERROR_INVALID_PARAMETER},
                 {"main.test", ERROR_INVALID_PARAMETER},
                 {"example.org", ERROR_NO_SUCH_DOMAIN},
                 {"bad name", ERROR_INVALID_DOMAINNAME}};
    // The default domain cannot be destroyed, whether named by null or by its own name.
    // "example.org" is now unknown because it was removed just above.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_FALSE(DestroyDomain(server_, c.name));
        EXPECT_EQ(c.error, GetLastError());
    }
}

TEST_F(RealmhubTest, DefaultDomainName) {
    char name[MV_DOMAIN_NAME_SIZE];
    ASSERT_TRUE(GetDefaultDomainName(server_, name, sizeof name));
    EXPECT_STREQ("main.test", name);
    create("example.org");
    writeSynonym("alias.test", "example.org");
    writeSynonym("*.masked.test", "example.org");
    struct Case {
        const char* name;
        DWORD error;
    } cases[] = {{nullptr, ERROR_INVALID_PARAMETER},     {"", ERROR_INVALID_PARAMETER},
                 {"bad name", ERROR_INVALID_DOMAINNAME}, {"EXAMPLE.ORG", ERROR_DOMAIN_EXISTS},
                 {"alias.test", ERROR_DOMAIN_EXISTS},    {"a.masked.test", ERROR_DOMAIN_EXISTS}};
    // The default may not take a name that already leads to another domain, directly, by exact
    // synonym or by mask. The error is ERROR_DOMAIN_EXISTS here, where CreateDomain gives
    // ERROR_ALREADY_EXISTS.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_FALSE(SetDefaultDomainName(server_, c.name));
        EXPECT_EQ(c.error, GetLastError());
    }
    ASSERT_TRUE(SetDefaultDomainName(server_, "New.Test"));
    ASSERT_TRUE(GetDefaultDomainName(server_, name, sizeof name));
    EXPECT_STREQ("New.Test", name);
    // An empty DomainName marks the default domain, so this shows that the new name resolves to
    // it.
    EXPECT_EQ("", property("new.test", "DomainName"));
    // 1355 is ERROR_NO_SUCH_DOMAIN: the old default name no longer leads anywhere.
    EXPECT_EQ("<error 1355>", property("main.test", "DomainName"));
}
