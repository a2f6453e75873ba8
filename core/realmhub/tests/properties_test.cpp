// Domain properties, the lookup by IP address with its per-process cache, and suspension.
#include <atomic>
#include <thread>

#include "core/realmhub/tests/realmhub_fixture.h"

namespace {

// Opens a domain for a test body and closes it after.
struct OpenedDomain {
    // Uses EXPECT because the fatal ASSERT macros return from the function and cannot be used in a
    // constructor. A failed open is therefore recorded, but the test body goes on with a null
    // handle.
    OpenedDomain(ServerHandle* server, const char* name) : handle(OpenDomain(server, name)) {
        EXPECT_NE(nullptr, handle) << GetLastError();
    }
    ~OpenedDomain() {
        if (handle != nullptr)
            CloseDomain(handle);
    }
    // Owned by this object; null when the open failed.
    DomainHandle* handle;
};

// The size counts the NUL, so an empty text is sent with size 1. That matters because a size of 0
// is refused, while an empty text is a valid request to delete the value.
BOOL setText(DomainHandle* domain, const char* name, const std::string& text) {
    return SetDomainProperty(domain, REG_SZ, name, text.c_str(),
                             static_cast<DWORD>(text.size() + 1));
}

} // namespace

TEST_F(RealmhubTest, MailboxFolderOfDomains) {
    create("Example.ORG");
    const std::string serverDir = property(nullptr, "MailInBoxDir");
    EXPECT_EQ(root_->path() + "/MAILBOXES", serverDir);
    // Folders made from domain names are lower case.
    EXPECT_EQ(serverDir + "/~example.org", property("example.org", "MailInBoxDir"));

    OpenedDomain domain(server_, "example.org");
    char buffer[512];
    // "/~example.org" adds 13 characters to the server's folder and the NUL makes 14, so this size
    // has no room for the NUL.
    DWORD size = static_cast<DWORD>(serverDir.size() + 13); // one byte short
    DWORD type = 99;
    EXPECT_FALSE(GetDomainProperty(domain.handle, "MailInBoxDir", buffer, &size, &type));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(serverDir.size() + 14, size);

    // A stored folder loses a trailing %USERNAME% and separator, stored or inherited.
    mvtest::setString(MV_PRODUCT_KEY, "MailInBoxDir", "/srv/mail/%username%");
    EXPECT_EQ("/srv/mail", property(nullptr, "MailInBoxDir"));
    // A domain with no folder of its own builds one from the server's, after the user part has
    // been cut off that.
    EXPECT_EQ("/srv/mail/~example.org", property("example.org", "MailInBoxDir"));
    ASSERT_TRUE(setText(domain.handle, "MailInBoxDir", "/data/example/%USERNAME%"));
    size = sizeof buffer;
    // Property names match in any case. A folder stored on the domain itself is returned without
    // the "~example.org" part that an inherited one gets.
    ASSERT_TRUE(GetDomainProperty(domain.handle, "MAILINBOXDIR", buffer, &size, &type));
    EXPECT_STREQ("/data/example", buffer);
    EXPECT_EQ(REG_SZ, type);
}

TEST_F(RealmhubTest, ComputedAndMissingProperties) {
    create("example.org");
    mvtest::setString(mvtest::productKey("Domains\\example.org"), "PostMaster",
                      "someone@else.test");
    // The address is computed from the domain's name, so the value just written to the registry
    // has no effect on it.
    EXPECT_EQ("postmaster@example.org", property("example.org", "PostMaster"));

    OpenedDomain domain(server_, "example.org");
    char buffer[8];
    DWORD size = 4;
    EXPECT_FALSE(GetDomainProperty(domain.handle, "DomainName", buffer, &size, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    // Eleven characters of "example.org" and the NUL make 12.
    EXPECT_EQ(12u, size);

    // Missing: UseSvrAccessKeys is 1; anything else zeros over the whole buffer.
    DWORD type = 99;
    DWORD value = 0;
    size = sizeof value;
    ASSERT_TRUE(GetDomainProperty(domain.handle, "UseSvrAccessKeys", &value, &size, &type));
    EXPECT_EQ(1u, value);
    EXPECT_EQ(REG_DWORD, type);
    size = 2;
    // The built-in default obeys the same size rule as a stored value: 2 bytes are too few for a
    // DWORD, and the size needed, 4, is reported.
    EXPECT_FALSE(GetDomainProperty(domain.handle, "UseSvrAccessKeys", buffer, &size, &type));
    EXPECT_EQ(4u, size);
    // Filled with a non-zero byte so that the check below can tell zeros written by the call from
    // bytes left alone. All 8 must change, the size stays 8, and type 0 sets a missing value apart
    // from a stored one.
    std::memset(buffer, 'x', sizeof buffer);
    size = sizeof buffer;
    ASSERT_TRUE(GetDomainProperty(domain.handle, "DefDomainMbxAccessKeys", buffer, &size, &type));
    EXPECT_EQ(std::string(8, '\0'), std::string(buffer, 8));
    EXPECT_EQ(8u, size);
    EXPECT_EQ(0u, type);
    // Created with its remote-security flag.
    size = sizeof value;
    ASSERT_TRUE(GetDomainProperty(domain.handle, "UseSvrRemoteSecurity", &value, &size, &type));
    EXPECT_EQ(1u, value);

    size = sizeof buffer;
    // A backslash separates keys in a registry path, so a property name may not contain one.
    EXPECT_FALSE(GetDomainProperty(domain.handle, "Sub\\Value", buffer, &size, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(GetDomainProperty(nullptr, "DomainName", buffer, &size, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(RealmhubTest, SetDomainPropertyFollowsTheTable) {
    create("example.org");
    OpenedDomain domain(server_, "example.org");
    DWORD five = 5;
    struct Case {
        DWORD type;
        const char* name;
        DWORD error;
    } cases[] = {
        {REG_SZ, "MaxNbMailboxes", ERROR_INVALID_PARAMETER},
        {REG_DWORD, "maxnbmailboxes", ERROR_SUCCESS},
        {REG_DWORD, "RegKeyName", ERROR_INVALID_PARAMETER}, // type first
        {REG_SZ, "RegKeyName", ERROR_CANTWRITE},
        {REG_SZ, "postmaster", ERROR_CANTWRITE},
        {REG_DWORD, "SomethingElse", ERROR_SUCCESS}, // no row: the type passed
        {REG_DWORD, "a\\b", ERROR_INVALID_PARAMETER},
    };
    // The type is checked before write access: RegKeyName fails as a bad parameter when given a
    // DWORD and with ERROR_CANTWRITE when given text. Names match the table in any case, and a
    // name without a row may still be written.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* text = "x";
        const void* data = c.type == REG_SZ ? static_cast<const void*>(text) : &five;
        // The text "x" takes 2 bytes with its NUL, a DWORD 4.
        DWORD size = c.type == REG_SZ ? 2 : 4;
        EXPECT_EQ(c.error == ERROR_SUCCESS,
                  SetDomainProperty(domain.handle, c.type, c.name, data, size));
        // The last error is compared only after a failure, since success makes no promise about
        // it.
        if (c.error != ERROR_SUCCESS) {
            EXPECT_EQ(c.error, GetLastError());
        }
    }
    EXPECT_EQ(5u, mvtest::readDword(mvtest::productKey("Domains\\example.org"), "MaxNbMailboxes"));
    // A size of 0 is refused even though the name and type are valid.
    EXPECT_FALSE(SetDomainProperty(domain.handle, REG_DWORD, "MaxNbMailboxes", &five, 0));

    // An empty text deletes the value, set or not.
    DWORD counter = domainsCounter();
    ASSERT_TRUE(setText(domain.handle, "PluginEnabled", "1"));
    ASSERT_TRUE(setText(domain.handle, "PluginEnabled", ""));
    ASSERT_TRUE(setText(domain.handle, "PluginEnabled", ""));
    EXPECT_EQ("", property("example.org", "PluginEnabled"));
    EXPECT_EQ(counter, domainsCounter()); // only IpAddress moves the counter
    ASSERT_TRUE(setText(domain.handle, "IpAddress", "192.0.2.1"));
    EXPECT_EQ(counter + 1, domainsCounter());
}

TEST_F(RealmhubTest, AddressLookupPrefersTheLastEnumeratedDomainAndSeesChanges) {
    create("a.test");
    create("b.test");
    create("c.test");
    {
        OpenedDomain a(server_, "a.test");
        OpenedDomain b(server_, "b.test");
        ASSERT_TRUE(setText(a.handle, "IpAddress", "192.0.2.7"));
        ASSERT_TRUE(setText(b.handle, "IpAddress", "192.0.2.7"));
    }
    char name[MV_DOMAIN_NAME_SIZE];
    // Both a.test and b.test hold this address. Enumeration goes a, b, c, and the later match
    // wins, so the answer is b.test.
    ASSERT_TRUE(GetDomainFromAddress(server_, "192.0.2.7", name, sizeof name));
    EXPECT_STREQ("b.test", name);

    // "b.test" needs 7 bytes with its NUL, one more than offered.
    EXPECT_FALSE(GetDomainFromAddress(server_, "192.0.2.7", name, 6));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    struct Case {
        const char* address;
        DWORD error;
    } misses[] = {{"192.0.2.70", ERROR_NO_SUCH_DOMAIN},
                  {"", ERROR_NO_SUCH_DOMAIN}, // c.test has no address: never a match
                  {nullptr, ERROR_INVALID_PARAMETER}};
    for (const Case& c : misses) {
        EXPECT_FALSE(GetDomainFromAddress(server_, c.address, name, sizeof name));
        EXPECT_EQ(c.error, GetLastError());
    }

    // A write through another handle of this process is seen at the next call.
    ServerHandle* second = OpenMailServer(nullptr);
    ASSERT_NE(nullptr, second);
    {
        DomainHandle* c = OpenDomain(second, "c.test");
        ASSERT_NE(nullptr, c);
        ASSERT_TRUE(setText(c, "IpAddress", "198.51.100.3"));
        CloseDomain(c);
    }
    // The lookups above ran before this address was written through the second handle, so an
    // answer kept from then would miss it.
    ASSERT_TRUE(GetDomainFromAddress(server_, "198.51.100.3", name, sizeof name));
    EXPECT_STREQ("c.test", name);
    // The longest address the cache holds (64 characters) is found too.
    const std::string longest(64, 'a');
    {
        DomainHandle* c = OpenDomain(second, "c.test");
        ASSERT_NE(nullptr, c);
        ASSERT_TRUE(setText(c, "IpAddress", longest));
        CloseDomain(c);
    }
    ASSERT_TRUE(GetDomainFromAddress(server_, longest.c_str(), name, sizeof name));
    EXPECT_STREQ("c.test", name);
    CloseMailServer(second);

    // A write made by another process moves the counter this cache keys on.
    ASSERT_TRUE(GetDomainFromAddress(server_, "192.0.2.7", name, sizeof name)); // cache built
    std::string out;
    std::string err;
    // The peer is a separate process and cannot touch this process's cache. The lookup after it
    // succeeds only if the cache notices the change in the store.
    ASSERT_EQ(0, mvtest::runProgram({REALMHUB_PEER, "a.test", "203.0.113.9"}, &out, &err)) << err;
    ASSERT_TRUE(GetDomainFromAddress(server_, "203.0.113.9", name, sizeof name)) << GetLastError();
    EXPECT_STREQ("a.test", name);

    // So does a domain created and destroyed.
    ASSERT_TRUE(DestroyDomain(server_, "a.test"));
    // This address gave a.test a moment ago, so a cache that missed the removal would still find
    // it.
    EXPECT_FALSE(GetDomainFromAddress(server_, "203.0.113.9", name, sizeof name));
}

TEST_F(RealmhubTest, AddressLookupsFromManyThreadsWhileAddressesChange) {
    create("a.test");
    create("b.test");
    OpenedDomain a(server_, "a.test");
    OpenedDomain b(server_, "b.test");
    ASSERT_TRUE(setText(a.handle, "IpAddress", "192.0.2.1"));
    std::atomic<bool> done{false};
    // The readers only count wrong answers; the single check comes after they have all been
    // joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        // The lambda captures by reference, so the threads must be joined before done, wrong and
        // the domain handles go out of scope.
        readers.emplace_back([&] {
            char name[MV_DOMAIN_NAME_SIZE];
            for (int i = 0; i < 200 && !done; ++i) {
                // The address of a.test never changes during the run, so this lookup must succeed
                // every time, even while writes to b.test force the cache to be rebuilt.
                if (!GetDomainFromAddress(server_, "192.0.2.1", name, sizeof name) ||
                    std::strcmp(name, "a.test") != 0)
                    ++wrong;
                // This address comes and goes, so both b.test and ERROR_NO_SUCH_DOMAIN are right
                // answers. Another name or another error counts as wrong. The check relies on each
                // thread having its own last error.
                if (GetDomainFromAddress(server_, "198.51.100.1", name, sizeof name)
                        ? std::strcmp(name, "b.test") != 0
                        : GetLastError() != ERROR_NO_SUCH_DOMAIN)
                    ++wrong;
            }
        });
    }
    // Even rounds set the address and odd rounds delete it with an empty text, so the last round,
    // 19, leaves b.test without one.
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(setText(b.handle, "IpAddress", i % 2 == 0 ? "198.51.100.1" : ""));
    // Lets the readers stop before their 200 rounds once there are no more writes to race with.
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(0, wrong.load());
}

TEST_F(RealmhubTest, SuspensionOfDomains) {
    create("example.org");
    // The two flags sit in different places: client access is barred on example.org, incoming mail
    // on the product key, which is the default domain.
    mvtest::setDword(mvtest::productKey("Domains\\example.org"), "NoClientAccess", 1);
    mvtest::setDword(MV_PRODUCT_KEY, "RejectAllIncomingMail", 1);
    struct Case {
        const char* domain;
        BOOL clientAccess;
        BOOL suspended;
    } cases[] = {
        {"example.org", TRUE, TRUE}, {"example.org", FALSE, FALSE}, {nullptr, TRUE, FALSE},
        {"main.test", FALSE, TRUE},  {"missing.test", TRUE, FALSE}, {"missing.test", FALSE, FALSE},
        {"bad name", TRUE, FALSE},
    };
    // The last argument picks the flag: TRUE asks about NoClientAccess, FALSE about
    // RejectAllIncomingMail. So example.org is suspended for clients only and the default for mail
    // only, which also shows that example.org does not inherit the product key's flag. Unknown and
    // malformed names count as not suspended.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.domain ? c.domain : "(null)") +
                     (c.clientAccess ? " client" : ""));
        EXPECT_EQ(c.suspended, IsDomainSuspended(server_, c.domain, c.clientAccess));
    }
    // A store that cannot be asked refuses instead of granting.
    EXPECT_TRUE(IsDomainSuspended(nullptr, "example.org", TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}
