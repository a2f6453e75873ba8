// Synonyms and synonym masks: resolution order, the registry format rule and their upkeep.
#include "core/realmhub/tests/realmhub_fixture.h"

namespace {

// Drains an enumeration into a vector in the order the hub yields it, so callers check order as
// well as content. A null target lists every synonym, while a name keeps only those leading to
// that domain. A start that fails comes back as a single element such as "<error 1212>", which
// lets a test compare an expected error the same way as a list.
std::vector<std::string> synonymsOf(ServerHandle* server, const char* target) {
    std::vector<std::string> names;
    DomainEnumeration* e = StartDomainSynonymEnumeration(server, target);
    if (e == nullptr)
        return {"<error " + std::to_string(GetLastError()) + ">"};
    char name[MV_DOMAIN_NAME_SIZE];
    DWORD length = sizeof name;
    while (FindNextDomain(e, name, &length)) {
        names.emplace_back(name, length);
        // The call leaves the length of the name here, so the full capacity has to be put back:
        // after "a.test" it would be 6, too little for a longer name.
        length = sizeof name;
    }
    // Any failure ends the loop, so this tells a normal end from a real error. It has to come
    // before the close, which may change the last error.
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
    CloseDomainEnumeration(e);
    return names;
}

} // namespace

TEST_F(RealmhubTest, SynonymOpensItsDomain) {
    create("example.org");
    DomainHandle* domain = OpenDomain(server_, "example.org");
    ASSERT_NE(nullptr, domain);
    // The exact synonym and the mask both stay in place for the whole test; the refused cases
    // further down collide with them.
    ASSERT_TRUE(CreateDomainSynonym(domain, "mail.example.org")) << GetLastError();
    ASSERT_TRUE(CreateDomainSynonym(domain, "*.example.net")) << GetLastError();

    // The first name matches the exact synonym despite its case; the second is stored nowhere and
    // gets there through "*.example.net".
    EXPECT_EQ("example.org", property("MAIL.example.org", "DomainName"));
    EXPECT_EQ("example.org", property("pop.example.net", "DomainName"));

    char target[MV_DOMAIN_NAME_SIZE];
    ASSERT_TRUE(ConvertDomainSynonym(server_, "Mail.Example.Org", target, sizeof target));
    EXPECT_STREQ("example.org", target);
    EXPECT_TRUE(ConvertDomainSynonym(server_, "mail.example.org", nullptr, 0));
    // "example.org" has 11 characters and needs 12 bytes with its NUL, so this buffer is one byte
    // short. The array still holds the result of the first call, which makes the clearing visible.
    EXPECT_FALSE(ConvertDomainSynonym(server_, "mail.example.org", target, 11));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BUFFER_OVERFLOW), GetLastError());
    EXPECT_STREQ("", target); // emptied first

    // Taken names and malformed synonyms.
    struct Case {
        const char* synonym;
        DWORD error;
    } cases[] = {{"", ERROR_INVALID_PARAMETER},
                 {nullptr, ERROR_INVALID_PARAMETER},
                 {"bad synonym", ERROR_INVALID_DOMAINNAME},
                 {"EXAMPLE.org", ERROR_DOMAIN_EXISTS},
                 {"main.test", ERROR_DOMAIN_EXISTS},
                 {"mail.example.org", ERROR_DOMAIN_EXISTS},
                 {"x.example.net", ERROR_DOMAIN_EXISTS}};
    // "EXAMPLE.org" is the domain's own name in other case and "main.test" another domain.
    // "x.example.net" is stored nowhere, but the mask "*.example.net" already covers it, and that
    // counts as taken too.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.synonym ? c.synonym : "(null)");
        EXPECT_FALSE(CreateDomainSynonym(domain, c.synonym));
        EXPECT_EQ(c.error, GetLastError());
    }
    // None of the refused names left an entry. The order is that of creation, not of the alphabet,
    // which would put the "*" first.
    EXPECT_EQ((std::vector<std::string>{"mail.example.org", "*.example.net"}),
              synonymsOf(server_, "Example.Org"));
    CloseDomain(domain);
}

// The first mask that fits decides: "b.example.org" fits "*.example.org", "*.org" and "*", and
// gets "deep.test" because that mask was written first. Reordering the writes below changes the
// expected targets.
TEST_F(RealmhubTest, MasksAreTriedInRegistryOrderAndExactSynonymsNeverMatchAsMasks) {
    create("deep.test");
    create("wide.test");
    // If exact entries took part in the mask search, this one would answer "x" for
    // "a.example.org".
    writeSynonym("a.example.org", "x"); // an exact synonym with a short target first
    writeSynonym("*.example.org", "deep.test");
    writeSynonym("*.org", "wide.test");
    // No domain of this name is created, so the match for "example.com" also shows that the lookup
    // reports a target without asking whether it exists.
    writeSynonym("*", "nowhere.test"); // would match everything, but comes last

    struct Case {
        const char* name;
        BOOL matched;
        const char* target;
    } cases[] = {
        {"b.example.org", TRUE, "deep.test"},
        {"B.EXAMPLE.ORG", TRUE, "deep.test"},
        {"other.org", TRUE, "wide.test"},
        {"a.example.org", TRUE, "deep.test"}, // as a mask target: the exact synonym is skipped
        {"example.com", TRUE, "nowhere.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled beforehand so that a call which writes nothing fails the comparison.
        char target[MV_DOMAIN_NAME_SIZE] = "junk";
        EXPECT_EQ(c.matched, IsDomainInSynonymMask(server_, c.name, target, sizeof target));
        EXPECT_STREQ(c.target, target); // the whole target, never the earlier short one
    }
    // Room for "deep" and a NUL out of the nine characters of "deep.test". Where
    // ConvertDomainSynonym fails on a short buffer, this lookup cuts the target and still answers
    // TRUE.
    char small[5];
    EXPECT_TRUE(IsDomainInSynonymMask(server_, "b.example.org", small, sizeof small));
    EXPECT_STREQ("deep", small);
    EXPECT_TRUE(IsDomainInSynonymMask(server_, "b.example.org", nullptr, 0));

    ASSERT_TRUE(DestroyDomainSynonym(nullptr, "x") == FALSE);
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyEx(HKEY_LOCAL_MACHINE, mvtest::productKey("DomainSynonyms").c_str(), 0,
                           KEY_ALL_ACCESS, &key));
    // Removed behind the hub's back; the next lookup through the same server handle must already
    // see it. With the catch-all gone, "example.com" fits no mask.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValue(key, "*"));
    RegCloseKey(key);
    char target[MV_DOMAIN_NAME_SIZE];
    EXPECT_FALSE(IsDomainInSynonymMask(server_, "example.com", target, sizeof target));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
    // A domain reached through an exact synonym whose target does not exist.
    EXPECT_EQ("<error 1355>", property("a.example.org", "DomainName"));
    // This name has no exact entry, so the mask leads it to "deep.test". "a.example.org" fits the
    // same mask, yet its exact entry won and its missing target was final: there is no fall back
    // to masks.
    EXPECT_EQ("deep.test", property("q.example.org", "DomainName"));
}

TEST_F(RealmhubTest, DestroyDomainSynonymChecksItsTarget) {
    create("example.org");
    create("other.org");
    writeSynonym("mail.example.org", "example.org");
    DomainHandle* other = OpenDomain(server_, "other.org");
    DomainHandle* domain = OpenDomain(server_, "example.org");
    ASSERT_NE(nullptr, other);
    ASSERT_NE(nullptr, domain);
    // The refused calls come first because the successful one removes the only entry. A synonym of
    // another domain and an unknown synonym give different errors.
    EXPECT_FALSE(DestroyDomainSynonym(other, "mail.example.org"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), GetLastError());
    EXPECT_FALSE(DestroyDomainSynonym(domain, "nothing.example.org"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN), GetLastError());
    EXPECT_FALSE(DestroyDomainSynonym(domain, ""));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    // Succeeds only if the refused calls left the entry in place; the name is matched without
    // regard to case.
    EXPECT_TRUE(DestroyDomainSynonym(domain, "MAIL.example.org"));
    EXPECT_TRUE(valueNames(mvtest::productKey("DomainSynonyms")).empty());
    CloseDomain(other);
    CloseDomain(domain);
}

TEST_F(RealmhubTest, SynonymsNeedRegistryFormatThree) {
    create("example.org");
    writeSynonym("mail.example.org", "example.org");
    writeSynonym("*.example.net", "example.org");
    // Both passes work on the same two entries, so nothing in the loop may change them.
    for (DWORD format : {0u, 2u}) {
        SCOPED_TRACE(format);
        setFormat(format);
        DomainHandle* domain = OpenDomain(server_, "example.org");
        ASSERT_NE(nullptr, domain);
        char target[MV_DOMAIN_NAME_SIZE];
        // The hub call runs as the argument, so its last error is read before another hub call can
        // replace it.
        const auto expect50 = [](BOOL result) {
            EXPECT_FALSE(result);
            EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
        };
        // These arguments would be acceptable in a format with synonyms: the new name is free, the
        // others match stored entries. That leaves the format as the reason for each refusal.
        expect50(CreateDomainSynonym(domain, "new.example.org"));
        expect50(DestroyDomainSynonym(domain, "mail.example.org"));
        expect50(ConvertDomainSynonym(server_, "mail.example.org", target, sizeof target));
        expect50(IsDomainInSynonymMask(server_, "a.example.net", target, sizeof target));
        EXPECT_EQ(nullptr, StartDomainSynonymEnumeration(server_, nullptr));
        EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
        // Names that are no domain do not open; domains still come and go.
        EXPECT_EQ("<error 1355>", property("mail.example.org", "DomainName"));
        CloseDomain(domain);
        // Created and destroyed within one pass, so the next pass can create the same name again.
        ASSERT_TRUE(CreateDomain(server_, "fresh.test")) << GetLastError();
        ASSERT_TRUE(DestroyDomain(server_, "fresh.test")) << GetLastError();
    }
    // The synonyms were left alone while the format did not allow them.
    EXPECT_EQ(2u, valueNames(mvtest::productKey("DomainSynonyms")).size());
}

TEST_F(RealmhubTest, SynonymEnumerationFilters) {
    create("example.org");
    create("other.org");
    writeSynonym("a.test", "example.org");
    writeSynonym("b.test", "other.org");
    writeSynonym("c.test", "");
    // Differs in case from the domain's name, and the filter "example.org" must find it all the
    // same.
    writeSynonym("*.d.test", "EXAMPLE.org");
    EXPECT_EQ((std::vector<std::string>{"a.test", "b.test", "c.test", "*.d.test"}),
              synonymsOf(server_, nullptr));
    EXPECT_EQ((std::vector<std::string>{"a.test", "*.d.test"}), synonymsOf(server_, "example.org"));
    // The default domain's name filters for its synonyms (stored as "").
    EXPECT_EQ((std::vector<std::string>{"c.test"}), synonymsOf(server_, "MAIN.test"));
    // A malformed filter fails the start itself with ERROR_INVALID_DOMAINNAME (1212), rather than
    // giving an empty list.
    EXPECT_EQ((std::vector<std::string>{"<error 1212>"}), synonymsOf(server_, "bad name"));
    EXPECT_EQ("", property("c.test", "DomainName"));
}

// Which synonyms lie within a domain: its own name and names under it, masks
// included; nothing that could match a name outside it.
TEST_F(RealmhubTest, SynonymWithinDomain) {
    create("d1.test");
    DomainHandle* d1 = OpenDomain(server_, "D1.test");
    DomainHandle* main = OpenDomain(server_, nullptr);
    ASSERT_NE(nullptr, d1);
    ASSERT_NE(nullptr, main);
    // A mask is within the domain only if everything it can match is. "*d1.test" fails since it
    // also matches "xd1.test", and "d1.test*" since it matches "d1.test.evil". "A.*.D1.TEST"
    // passes because whatever fills the star, the name still ends in ".d1.test".
    struct Case {
        DomainHandle* domain;
        const char* synonym;
        BOOL within;
    } cases[] = {
        {d1, "d1.test", TRUE},
        {d1, "mail.d1.test", TRUE},
        {d1, "*.d1.test", TRUE},
        {d1, "A.*.D1.TEST", TRUE},
        {d1, "*", FALSE},
        {d1, "*.test", FALSE},
        {d1, "*test", FALSE},
        {d1, "*d1.test", FALSE},
        {d1, "d1.test*", FALSE},
        {d1, "d1.test.evil", FALSE},
        {d1, "gmail.example", FALSE},
        {d1, "xd1.test", FALSE},
        {d1, ".d1.test", FALSE},
        {d1, "main.test", FALSE},
        {main, "*.main.test", TRUE},
        {main, "pop.main.test", TRUE},
        {main, "*.d1.test", FALSE},
        {main, "*", FALSE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.within, IsSynonymWithinDomain(c.domain, c.synonym)) << c.synonym;
    EXPECT_FALSE(IsSynonymWithinDomain(d1, ""));
    EXPECT_FALSE(IsSynonymWithinDomain(nullptr, "d1.test"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    CloseDomain(d1);
    CloseDomain(main);
}
