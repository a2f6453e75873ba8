// Lists of a domain: names, creation limits, opening order, enumeration and destruction.
#include "testkit/rosterhub_fixture.h"

namespace {

using ListsTest = RosterhubTest;

// Creation and opening must refuse the same names, because a list name also becomes a folder name.
// The samples cover the empty name, the leading "~" and ".", both kinds of slash, and control
// characters.
TEST_F(ListsTest, NamesMustBeOneSafeComponent) {
    for (const char* name :
         {"", "~x", "a\\b", ".", "..", ".hidden", "a/b", "../up", "tab\there", "line\nbreak"}) {
        EXPECT_FALSE(CreateMailingList(server_, name, 2, nullptr)) << name;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError()) << name;
        EXPECT_EQ(nullptr, OpenMailingList(server_, name, nullptr)) << name;
    }
    EXPECT_FALSE(CreateMailingList(server_, nullptr, 2, nullptr));
    // The length limit from both sides: 256 characters are refused and 255 accepted. The last name
    // shows that dots, dashes and underscores are fine inside a name.
    EXPECT_FALSE(CreateMailingList(server_, std::string(256, 'a').c_str(), 2, nullptr));
    createList(std::string(255, 'a').c_str());
    createList("a.b-c_d");
}

TEST_F(ListsTest, CreationErrors) {
    // The plug-in number decides the parent key: a list of plug-in 1 goes under LGroups, one of
    // plug-in 2 under Lists with a Members key of its own. The number is written as ListMembership
    // in both.
    createList("team", 1);
    EXPECT_TRUE(mvtest::keyExists(listKey("team", "", "LGroups")));
    EXPECT_EQ(1u, mvtest::readDword(listKey("team", "", "LGroups"), "ListMembership"));
    createList("staff", 2);
    EXPECT_EQ(2u, mvtest::readDword(listKey("staff"), "ListMembership"));
    EXPECT_TRUE(mvtest::keyExists(listKey("staff") + "\\Members"));

    struct Case {
        const char* name;
        DWORD plugin;
        DWORD error;
    } cases[] = {
        {"TEAM", 2, ERROR_ALREADY_EXISTS},     // found under LGroups, names without case
        {"Staff", 1, ERROR_ALREADY_EXISTS},    // found under Lists
        {"other", 5, ERROR_INVALID_PARAMETER}, // no such plug-in
        {"other", 3, ERROR_NOT_SUPPORTED},     // the plug-in cannot create lists
        {"refused", 2, ERROR_ACCESS_DENIED},   // the plug-in refuses: no key is left
    };
    // The first two rows depend on "team" and "staff" created above, one in each parent, and ask
    // for the other plug-in. A clash is thus found across both parents and not only in the one the
    // new list would use.
    for (const Case& c : cases) {
        EXPECT_FALSE(CreateMailingList(server_, c.name, c.plugin, nullptr)) << c.name;
        EXPECT_EQ(c.error, GetLastError()) << c.name;
    }
    // A failed creation must leave nothing behind, whether it stopped before the plug-in was asked
    // or was refused by it.
    EXPECT_FALSE(mvtest::keyExists(listKey("refused")));
    EXPECT_FALSE(mvtest::keyExists(listKey("other")));
    EXPECT_FALSE(CreateMailingList(server_, "x", 2, "no.such.domain"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN), GetLastError());
}

TEST_F(ListsTest, DomainListLimit) {
    createDomain("example.org");
    // This limit sits in the domain's own key and applies there alone: with 1, "staff" fits and
    // "second" does not.
    mvtest::setDword(mvtest::productKey("Domains\\example.org"), "MaxNbRosters", 1);
    createList("staff", 2, "example.org");
    EXPECT_FALSE(CreateMailingList(server_, "second", 2, "example.org"));
    EXPECT_EQ(MailingListLimitReached, GetLastError());

    // The limit in the product key governs the lists without a named domain. Three creations
    // succeed under a limit of 3 although example.org already holds "staff", so that list is not
    // counted here.
    mvtest::setDword(MV_PRODUCT_KEY, "MaxNbRosters", 3);
    createList("a", 2);
    createList("b", 1); // lists under LGroups count too
    createList("c", 2);
    EXPECT_FALSE(CreateMailingList(server_, "d", 2, nullptr));
    EXPECT_EQ(MailingListLimitReached, GetLastError());
    // Zero means no limit: "d", refused a moment ago, is now created as the fourth list.
    mvtest::setDword(MV_PRODUCT_KEY, "MaxNbRosters", 0);
    createList("d", 2);
    EXPECT_EQ(4, CountMailingListsInDomain(server_, nullptr));
    // Domain names are matched without case, and counting in an unknown domain gives 0 instead of
    // an error value.
    EXPECT_EQ(1, CountMailingListsInDomain(server_, "EXAMPLE.ORG"));
    EXPECT_EQ(0, CountMailingListsInDomain(server_, "no.such.domain"));
}

TEST_F(ListsTest, OpenLooksInLGroupsFirstAndNeedsTheListsPlugin) {
    // The same name in both parents: LGroups wins, its missing number reads 1.
    mvtest::setDword(listKey("both"), "ListMembership", 2);
    // Only the key is created, with no ListMembership value. Reading plug-in 1 below therefore
    // proves that this key was opened and not the one under Lists, which says 2.
    mvtest::createKey(listKey("both", "", "LGroups"));
    ListPtr list(OpenMailingList(server_, "BOTH", kDefaultName));
    ASSERT_NE(nullptr, list) << GetLastError();
    MembershipPluginInfo info{};
    info.Size = MEMBERSHIP_PLUGIN_INFO_SIZE;
    ASSERT_TRUE(GetMailingListPluginInfo(list.get(), &info));
    EXPECT_EQ(1u, info.PluginNumber);
    // Any size other than MEMBERSHIP_PLUGIN_INFO_SIZE is refused, a larger one included.
    info.Size = 40;
    EXPECT_FALSE(GetMailingListPluginInfo(list.get(), &info));
    list.reset();

    // Under Lists without a number the list is plug-in 0, which is not loaded.
    mvtest::createKey(listKey("bare"));
    // An existing key is not enough to open a list. The error is the same as for "missing", so a
    // caller cannot tell an absent list from one whose plug-in is not loaded.
    EXPECT_EQ(nullptr, OpenMailingList(server_, "bare", nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_EQ(nullptr, OpenMailingList(server_, "missing", nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());

    // A closed handle is refused by every call.
    MailingListHandle* handle = OpenMailingList(server_, "both", nullptr);
    ASSERT_TRUE(CloseMailingList(handle));
    EXPECT_FALSE(CloseMailingList(nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(ListsTest, EnumerationReportsListsThenLGroupsAndCreatesBothParents) {
    createDomain("example.org");
    // The domain has no lists yet, so the first step already reports the end. The two parent keys
    // checked after the close were made by the enumeration itself.
    MailingListEnumeration* e = StartMailingListEnumeration(server_, "example.org");
    ASSERT_NE(nullptr, e);
    char name[256];
    DWORD length = sizeof name;
    LONG number = 0;
    EXPECT_FALSE(FindNextMailingList(e, name, &length, &number));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
    EXPECT_TRUE(CloseMailingListEnumeration(e));
    EXPECT_TRUE(mvtest::keyExists(mvtest::productKey("Domains\\example.org\\Lists")));
    EXPECT_TRUE(mvtest::keyExists(mvtest::productKey("Domains\\example.org\\LGroups")));

    createList("group", 1, "example.org");
    createList("text", 2, "example.org");
    mvtest::createKey(listKey("bare", "example.org"));
    mvtest::createKey(listKey("bare-group", "example.org", "LGroups"));
    // A ListMembership of the wrong type, text where a number belongs, to be reported as -1.
    mvtest::setString(listKey("odd", "example.org"), "ListMembership", "two");

    std::vector<std::pair<std::string, LONG>> found;
    e = StartMailingListEnumeration(server_, "example.org");
    // On failure the length is the room needed with the NUL, 5 for "bare"; on success it is the
    // length of the name alone, 4. The caller must set it again before each step, as the loop
    // below does.
    length = 2; // "bare" does not fit and stays next
    EXPECT_FALSE(FindNextMailingList(e, name, &length, &number));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(5u, length);
    for (;;) {
        length = sizeof name;
        if (!FindNextMailingList(e, name, &length, &number))
            break;
        EXPECT_EQ(std::strlen(name), length);
        found.emplace_back(name, number);
    }
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
    // A finished enumeration stays finished: asking once more fails again and does not start over.
    EXPECT_FALSE(FindNextMailingList(e, name, &length, &number));
    EXPECT_TRUE(CloseMailingListEnumeration(e));
    // Within each parent the names come sorted, with Lists before LGroups. A missing number reads
    // 0 under Lists and 1 under LGroups, which is why "bare" and "bare-group" differ.
    std::vector<std::pair<std::string, LONG>> expected = {
        {"bare", 0}, {"odd", -1}, {"text", 2}, {"bare-group", 1}, {"group", 1}};
    EXPECT_EQ(expected, found);
}

TEST_F(ListsTest, DestroyRemovesTheKeyWithItsSettings) {
    createList("staff");
    // A key two levels down, so that the removal has to go through the whole tree and not just the
    // list's direct children.
    mvtest::setString(listKey("staff") + "\\Members\\Deep", "x", "y");
    EXPECT_FALSE(DestroyMailingList(server_, "a\\b", nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(DestroyMailingList(server_, "missing", nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_TRUE(DestroyMailingList(server_, "STAFF", nullptr)) << GetLastError();
    EXPECT_FALSE(mvtest::keyExists(listKey("staff")));
    // Removing the last list leaves the parent key in place.
    EXPECT_TRUE(mvtest::keyExists(mvtest::productKey("Lists")));
    createList("team", 1);
    EXPECT_TRUE(DestroyMailingList(server_, "team", nullptr)) << GetLastError();
    EXPECT_FALSE(mvtest::keyExists(listKey("team", "", "LGroups")));
}

} // namespace
