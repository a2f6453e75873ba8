// Group lists through the mail-list manager, over fake accounts (nss_wrapper).
#include <algorithm>

#include "testkit/rosterhub_fixture.h"
#include "testkit/account_wrappers.h"

namespace {

// Checks a group list from outside, through the same manager calls a client makes, with accounts
// that exist only under the test's wrappers. Each test creates the list "staff" in the domain made
// by SetUp, opens a handle and then asks about members or walks them. One test covers who counts
// as a member and under which address form, the other the enumeration's buffer and end-of-list
// rules.
class GroupListTest : public RosterhubTest {
  protected:
    Plugins plugins() const override { return {{"Rosterplug1", ""}}; }
    void SetUp() override {
        RosterhubTest::SetUp();
        // A fatal assertion only leaves the base SetUp, not this one, so without this check the
        // domain would be created on a half-prepared fixture.
        if (HasFatalFailure())
            return;
        createDomain("example.org");
    }
    template <typename F> DWORD code(F call) {
        // Clears what an earlier call left, so the code returned belongs to this call.
        SetLastError(0);
        return call() ? 0 : GetLastError();
    }
};

TEST_F(GroupListTest, MembersAreTheGroupsUserAccounts) {
    createList("staff", 1, "example.org");
    createList("staff", 1); // the default domain's
    ListPtr named = open("staff", "example.org");
    ListPtr local = open("staff");
    ASSERT_TRUE(named && local);
    // getent group staff lists alice, dave and daemon (a system account); erin's
    // primary group is staff.
    EXPECT_EQ(
        members(named.get()),
        (std::vector<std::string>{"alice@example.org", "dave@example.org", "erin@example.org"}));
    EXPECT_EQ(members(local.get()), (std::vector<std::string>{"alice", "dave", "erin"}));

    // The manager asks again with the bare name of a refused address of the
    // list's own domain, so a refusal reads ERROR_FILE_NOT_FOUND in the end.
    struct Case {
        const char* address;
        bool member;
    };
    // Dave's spelling shows that case is ignored, daemon that being listed in the group is not
    // enough, and the last row that a member's name under another domain is refused.
    for (const Case& c : std::vector<Case>{{"alice@example.org", true},
                                           {"Dave@Example.Org", true},
                                           {"erin@example.org", true},
                                           {"bob@example.org", false},
                                           {"daemon@example.org", false},
                                           {"alice@other.test", false}}) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(code([&] { return IsMailingListMember(named.get(), c.address); }),
                  c.member ? 0u : static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
    EXPECT_TRUE(IsMailingListMember(local.get(), "alice"));
    // The default domain's list knows its members by bare name, so the full address does not
    // match.
    EXPECT_FALSE(IsMailingListMember(local.get(), "alice@example.org"));

    // The member's full name, looked up without the list's domain.
    char name[64];
    DWORD length = sizeof name;
    ASSERT_TRUE(GetMailingListMemberProperty(named.get(), "alice@example.org", nullptr, "FullName",
                                             name, &length))
        << GetLastError();
    EXPECT_STREQ(name, "Alice Liddell");
    // The length is capacity on input and may be overwritten by a call, so it is set again before
    // the buffer is reused.
    length = sizeof name;
    EXPECT_EQ(code([&] {
                  return GetMailingListMemberProperty(named.get(), "nobody@example.org", nullptr,
                                                      "FullName", name, &length);
              }),
              static_cast<DWORD>(ERROR_INVALID_ADDRESS));
}

TEST_F(GroupListTest, ShortBuffersKeepTheMemberAndTheEndIsFinal) {
    createList("staff", 1, "example.org");
    ListPtr list = open("staff", "example.org");
    ASSERT_TRUE(list);
    ASSERT_TRUE(StartMailingListMemberEnumeration(list.get()));
    char buffer[64];
    // Too small on purpose: the address has 17 characters, so the call must ask for 18 bytes with
    // the NUL.
    DWORD length = 5;
    EXPECT_EQ(code([&] { return FindNextMailingListMember(list.get(), buffer, &length); }),
              static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(length, sizeof "alice@example.org");
    length = sizeof buffer;
    // The refused call must not have moved on, so the first member comes now.
    ASSERT_TRUE(FindNextMailingListMember(list.get(), buffer, &length));
    EXPECT_STREQ(buffer, "alice@example.org");
    // The assignment yields length itself, which restores the full capacity before each call.
    while (FindNextMailingListMember(list.get(), buffer, &(length = sizeof buffer))) {
    }
    // Any failure ends the loop; only this code shows that the members ran out.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_EQ(code([&] { return CloseMailingListMemberEnumeration(list.get()); }),
              static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

} // namespace

int main(int argc, char** argv) {
    mvtest::RunUnderAccountWrappers(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
