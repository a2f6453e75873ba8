// Domains as clients write them, mapped onto the server's own, and logins split into mailbox and
// domain.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "helmhub.h"
#include "platform/registry.h"
#include "testkit/testkit.h"
#include "postkit_spool.h"
#include "realmhub.h"

namespace {

// Resolves domain spellings and login ids against a server that is built anew for each test. SetUp
// seeds main.test as the default domain, starts the domain manager, opens the server and adds
// Other.test with a synonym and an address. The tests then query through server_, and the two
// helpers turn a result or its error into one string for the tables. In the expected values an
// empty domain name means the default domain. TearDown undoes the steps in reverse order.
class DomainNames : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::make_unique<mvtest::TempRoot>();
        mvtest::seedServer({"Outbearer"}, "main.test");
        ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        ASSERT_TRUE(InitDomainManager(&block));
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(server_, nullptr) << GetLastError();
        ASSERT_TRUE(CreateDomain(server_, "Other.test")) << GetLastError();
        // Created as "Other.test" but opened as "other.test": the lookup ignores case, while the
        // stored spelling is kept and shows up again in the address row of Normalise.
        DomainHandle* other = OpenDomain(server_, "other.test");
        ASSERT_NE(other, nullptr);
        ASSERT_TRUE(CreateDomainSynonym(other, "alias.test")) << GetLastError();
        const char loopback[] = "127.0.0.1";
        ASSERT_TRUE(SetDomainProperty(other, REG_SZ, "IpAddress", loopback, sizeof loopback));
        CloseDomain(other);
    }
    void TearDown() override {
        // The server handle goes before the manager that serves it, and the registry hives are
        // closed before the temporary root is given up.
        CloseMailServer(server_);
        TermDomainManager();
        MvRegCloseHives();
        root_.reset();
    }

    // The normalised name, or "<error N>".
    std::string normalise(const char* domain, const char* connection = nullptr) {
        char out[MV_DOMAIN_NAME_SIZE];
        // Folding the error into the string lets one table column hold either a name or a failure.
        if (!NormaliseDomainName(server_, domain, connection, out, sizeof out))
            return "<error " + std::to_string(GetLastError()) + ">";
        return out;
    }
    // Like normalise, but the caller supplies the name that counts as the default.
    std::string normaliseAs(const char* defaultName, const char* domain,
                            const char* connection = nullptr) {
        char out[MV_DOMAIN_NAME_SIZE];
        if (!NormaliseDomainNameAs(server_, domain, connection, defaultName, out, sizeof out))
            return "<error " + std::to_string(GetLastError()) + ">";
        return out;
    }

    std::unique_ptr<mvtest::TempRoot> root_;
    ServerHandle* server_ = nullptr;
};

} // namespace

TEST_F(DomainNames, Normalise) {
    const std::string missing = "<error " + std::to_string(ERROR_NO_SUCH_DOMAIN) + ">";
    // An empty or null domain falls back on the connection's. A named domain wins over the
    // connection and comes back as typed, so "OTHER.test" keeps its capitals and a synonym stays a
    // synonym. An address literal gives the stored spelling of the domain that has the address.
    struct Case {
        const char* domain;
        const char* connection;
        std::string expected;
    } cases[] = {
        {"MAIN.test", nullptr, ""},
        {"", nullptr, ""},
        {nullptr, "other.test", "other.test"},
        {"", "Main.Test", ""},
        {"OTHER.test", "main.test", "OTHER.test"},
        {"alias.test", nullptr, "alias.test"},
        {"nowhere.test", nullptr, missing},
        {"[ 127.0.0.1 ]", nullptr, "Other.test"},
        {"[192.0.2.1]", nullptr, missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain ? c.domain : "(null)");
        EXPECT_EQ(normalise(c.domain, c.connection), c.expected);
        // The default's name as read once gives the same answers.
        EXPECT_EQ(normaliseAs("main.test", c.domain, c.connection), c.expected);
    }
    // The name given is the default, whatever the settings say now.
    EXPECT_EQ(normaliseAs("other.test", "Other.Test"), "");
    // With other.test as the default, main.test is an ordinary domain, so its name comes back
    // instead of an empty string.
    EXPECT_EQ(normaliseAs("other.test", "", "main.test"), "main.test");
    // "other.test" needs eleven bytes with its NUL; four must give an error, not a shortened name.
    char tiny[4];
    EXPECT_FALSE(NormaliseDomainName(server_, "other.test", nullptr, tiny, sizeof tiny));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
}

TEST_F(DomainNames, UserIds) {
    // "%" splits like "@", and quotes are removed while the blank inside them stays. The mailbox
    // keeps its case, but "Other.Test" comes back as "other.test". A login without a domain takes
    // the one passed as the last argument.
    struct Case {
        const char* userId;
        const char* mailbox;
        const char* domain;
    } cases[] = {
        {"Joe@Other.Test", "Joe", "other.test"},
        {"Joe%other.test", "Joe", "other.test"},
        {"\"j oe\"@main.test", "j oe", ""},
        {"joe", "joe", "alias.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.userId);
        char mailbox[MV_MAILBOX_NAME_SIZE], domain[MV_DOMAIN_NAME_SIZE];
        ASSERT_TRUE(UserIdToMailboxAndDomain(server_, c.userId, mailbox, sizeof mailbox, domain,
                                             sizeof domain, "alias.test"))
            << GetLastError();
        EXPECT_STREQ(mailbox, c.mailbox);
        EXPECT_STREQ(domain, c.domain);
    }
    char mailbox[MV_MAILBOX_NAME_SIZE], domain[MV_DOMAIN_NAME_SIZE];
    // The domain exists, so it is the 70-letter mailbox that does not fit. It must be refused,
    // since a shortened name could be another user's.
    std::string longName = std::string(70, 'a') + "@other.test";
    EXPECT_FALSE(UserIdToMailboxAndDomain(server_, longName.c_str(), mailbox, sizeof mailbox,
                                          domain, sizeof domain, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_FALSE(UserIdToMailboxAndDomain(server_, "joe@nowhere.test", mailbox, sizeof mailbox,
                                          domain, sizeof domain, nullptr));
    // Other spellings that the split would make some mailbox's name of, and
    // more after "@" than the domain the split took.
    for (const char* userId :
         {"joe ", " joe", "joe\"", "jo\"e@main.test", "joe @main.test", "\"joe\"x@main.test",
          "\"joe \"@main.test", "joe\t", "joe(c)@main.test", "joe@main.test ", "joe@main.test'",
          "joe%other.test'", "\"joe\"@main.test'", "joe@", "joe@ main.test", "joe@main.test.",
          "joe@main.test@other.test", "joe@[127.0.0.1]x"}) {
        SCOPED_TRACE(userId);
        EXPECT_FALSE(UserIdToMailboxAndDomain(server_, userId, mailbox, sizeof mailbox, domain,
                                              sizeof domain, nullptr));
        // Such a login is refused whole, not trimmed: "joe " must not become a second way to write
        // joe.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_USER));
    }
}
