// Mailboxes: names, creation and limits, opening, enumeration and creation handles.
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "cofferhub_fixture.h"

namespace {

// Typed as DWORD so that comparisons with GetLastError() have the same unsigned type on both
// sides.
constexpr DWORD kInvalid = ERROR_INVALID_PARAMETER;

class Mailboxes : public CofferhubTest {};

// Malformed names and a null name give ERROR_INVALID_PARAMETER, while a well-formed name without a
// mailbox gives ERROR_FILE_NOT_FOUND, so a caller can tell a bad request from an absent mailbox.
TEST_F(Mailboxes, OpeningRefusesMalformedNames) {
    for (const char* name : {"", "~alice", "a\\b"}) {
        EXPECT_EQ(nullptr, OpenMailbox(server_, name, nullptr)) << name;
        EXPECT_EQ(kInvalid, GetLastError()) << name;
    }
    EXPECT_EQ(nullptr, OpenMailbox(server_, nullptr, nullptr));
    EXPECT_EQ(kInvalid, GetLastError());
    EXPECT_EQ(nullptr, OpenMailbox(server_, "nobody", nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

// Length limits depend on RegistryFormatVersion: 33 characters pass in format 3 and fail in format
// 2, and format 3 takes 64 but not 65. The character rules are tried in format 3, where length
// cannot be the cause of a refusal.
TEST_F(Mailboxes, CreationNameRules) {
    const std::string n33(33, 'a');
    const std::string n64(64, 'b');
    const std::string n65(65, 'c');
    struct Case {
        std::string Name;
        DWORD Format;
        bool Accepted;
    } cases[] = {
        {"alice", 3, true},    {"a.b-c_d9", 3, true},     {n33, 3, true},    {n33, 2, false},
        {n64, 3, true},        {n65, 3, false},           {"..", 3, false},  {".", 3, false},
        {".hidden", 3, false}, {"a/b", 3, false},         {"a+b", 3, false}, {"~x", 3, false},
        {"a b", 3, false},     {"caf\xc3\xa9", 3, false},
    };
    for (const Case& c : cases) {
        // Written while the server is already open, so the expected results hold only if a
        // creation goes by the current value and not by one read at startup.
        mvtest::setDword(MV_PRODUCT_KEY, "RegistryFormatVersion", c.Format);
        BOOL ok = CreateMailbox(server_, c.Name.c_str(), 0, nullptr);
        EXPECT_EQ(c.Accepted, ok != 0) << c.Name << " format " << c.Format;
        if (!ok) {
            EXPECT_EQ(kInvalid, GetLastError()) << c.Name;
        }
    }
    // A refused name must not leave a key behind, least of all one that looks like a parent path.
    EXPECT_FALSE(mvtest::keyExists(mvtest::productKey("MailUsers\\..")));
    // "alice" has existed since the first case, so this valid name now fails as a duplicate, with
    // an error of its own.
    EXPECT_FALSE(CreateMailbox(server_, "alice", 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
}

TEST_F(Mailboxes, CreatedMailboxHasItsLayout) {
    createDomain("example.org");
    createMailbox("alice", 0, "example.org");
    std::string key = mailboxKey("alice", "example.org");
    EXPECT_TRUE(mvtest::keyExists(key + "\\AutoReply"));
    // Plug-in 0 is stored as the number 0, so the value alone would not prove that anything was
    // written; the flag does.
    bool found = false;
    EXPECT_EQ(0u, mvtest::readDword(key, "UserType", &found));
    EXPECT_TRUE(found);
    EXPECT_GT(mvtest::readDword(key, "MbxCreationDate"), 1700000000u);
    // Domain names match without regard to case. A null domain means the default one, which has no
    // mailbox here, and an unknown domain gives -1 so that 0 stays a valid count.
    EXPECT_EQ(1, CountMailboxesInDomain(server_, "EXAMPLE.org"));
    EXPECT_EQ(0, CountMailboxesInDomain(server_, nullptr));
    EXPECT_EQ(-1, CountMailboxesInDomain(server_, "missing.org"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN), GetLastError());

    // The handle is closed when the test body ends, which is before TearDown closes the manager.
    MailboxPtr alice(OpenMailbox(server_, "ALICE", "example.org"));
    ASSERT_NE(nullptr, alice) << GetLastError();
}

TEST_F(Mailboxes, MailboxWithoutAutoReplyKeyDoesNotOpen) {
    // Made directly in the registry, without the AutoReply subkey that CreateMailbox adds. The
    // mailbox key on its own is not enough for an open.
    mvtest::createKey(mailboxKey("bare"));
    EXPECT_EQ(nullptr, OpenMailbox(server_, "bare", nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST_F(Mailboxes, PostmasterIsCreatedOnFirstUseInTheDefaultDomainOnly) {
    // Starts at a value that neither call should return, so an output left unwritten shows up as a
    // failure.
    LONG number = 7;
    MailboxPtr first(CreateOpenMailbox(server_, "postmaster", kDefaultName, &number));
    ASSERT_NE(nullptr, first) << GetLastError();
    EXPECT_EQ(0, number);
    first.reset();
    // Same mailbox, now reached with other capitals and a null domain. It exists already, so the
    // number is -1, where the first call gave 0 for the plug-in that created it.
    MailboxPtr second(CreateOpenMailbox(server_, "Postmaster", nullptr, &number));
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(-1, number);

    createDomain("example.org");
    // With only plug-in 0 installed, neither a postmaster outside the default domain nor another
    // name inside it is created on first use. Both come back as not found, and no key is left for
    // "bob".
    EXPECT_EQ(nullptr, CreateOpenMailbox(server_, "postmaster", "example.org", &number));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_EQ(nullptr, CreateOpenMailbox(server_, "bob", nullptr, &number));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_FALSE(mvtest::keyExists(mailboxKey("bob")));
    // A name that would be a path outside the tree is refused before anything is asked.
    EXPECT_EQ(nullptr, CreateOpenMailbox(server_, "..", nullptr, &number));
    EXPECT_EQ(kInvalid, GetLastError());
}

TEST_F(Mailboxes, KeyOfAnAbsentPluginBlocksFirstUseCreation) {
    // Only plug-in 0 is installed in this fixture, so type 4 has no plug-in behind it. The
    // AutoReply key is added so that its absence cannot be what makes the open fail.
    mvtest::setDword(mailboxKey("postmaster"), "UserType", 4);
    mvtest::createKey(mailboxKey("postmaster") + "\\AutoReply");
    EXPECT_EQ(nullptr, OpenMailbox(server_, "postmaster", nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    // The open above reports not found, yet the key is there. Creation on first use has to notice
    // that and refuse, or it would take over a mailbox that belongs to another store.
    EXPECT_EQ(nullptr, CreateOpenMailbox(server_, "postmaster", nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    // The existing key is left as it was.
    EXPECT_EQ(4u, mvtest::readDword(mailboxKey("postmaster"), "UserType"));
}

TEST_F(Mailboxes, DomainLimitAndThePostmasterExemption) {
    createDomain("example.org");
    DomainHandle* domain = OpenDomain(server_, "example.org");
    ASSERT_NE(nullptr, domain);
    // With a limit of 1, "alice" takes the only place, and both "bob" and this domain's postmaster
    // are refused.
    DWORD one = 1;
    ASSERT_TRUE(SetDomainProperty(domain, REG_DWORD, "MaxNbMailboxes", &one, sizeof one));
    EXPECT_TRUE(CreateMailboxByDomainHandle("alice", 0, domain));
    EXPECT_FALSE(CreateMailboxByDomainHandle("bob", 0, domain));
    EXPECT_EQ(MailboxLimitReached, GetLastError());
    EXPECT_FALSE(CreateMailboxByDomainHandle("postmaster", 0, domain)); // only the default domain's
    EXPECT_EQ(MailboxLimitReached, GetLastError());
    EXPECT_TRUE(CloseDomain(domain)); // still open after the refusals

    createMailbox("alice", 0, nullptr);
    // The value under the product key limits the default domain, while example.org has its own
    // domain property.
    mvtest::setDword(MV_PRODUCT_KEY, "MaxNbMailboxes", 1);
    // The exemption covers only an explicit creation. With one mailbox and a limit of 1, first use
    // of the postmaster is refused, but CreateMailbox succeeds and brings the count to 2.
    EXPECT_EQ(nullptr, CreateOpenMailbox(server_, "postmaster", nullptr, nullptr));
    EXPECT_EQ(MailboxLimitReached, GetLastError());
    EXPECT_TRUE(CreateMailbox(server_, "postmaster", 0, nullptr)) << GetLastError();
    EXPECT_EQ(2, CountMailboxesInDomain(server_, nullptr));
}

// Creators racing for the last places: the limit is never passed.
TEST_F(Mailboxes, ConcurrentCreatorsNeverPassTheDomainLimit) {
    // Sixteen creators for four places, so twelve must lose. A check of the count that is separate
    // from the creation would let some of them through.
    constexpr DWORD kLimit = 4;
    constexpr int kThreads = 16;
    mvtest::setDword(MV_PRODUCT_KEY, "MaxNbMailboxes", kLimit);
    std::vector<std::thread> threads;
    std::atomic<int> made{0}, ready{0};
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([this, i, &made, &ready] {
            std::string name = "racer" + std::to_string(i);
            // All start at once, so the counts and creations interleave.
            ++ready;
            // Each thread has counted itself before it waits, so the loop ends once the last of
            // them has arrived.
            while (ready.load() < kThreads)
                std::this_thread::yield();
            if (CreateMailbox(server_, name.c_str(), 0, nullptr))
                ++made;
            else
                EXPECT_EQ(MailboxLimitReached, GetLastError()) << name;
        });
    for (auto& t : threads)
        t.join();
    // Checks both the successes reported to callers and the mailboxes really present. Equality
    // also shows that the race does not leave places unused.
    EXPECT_EQ(static_cast<int>(kLimit), made.load());
    EXPECT_EQ(static_cast<LONG>(kLimit), CountMailboxesInDomain(server_, nullptr));
}

TEST_F(Mailboxes, EnumerationReportsPluginAndSuspension) {
    createMailbox("alice");
    createMailbox("bob");
    createMailbox("carol");
    createMailbox("dave");
    // A UserType of the wrong registry type is reported as -1. That differs from a missing one, as
    // with alice below, which counts as plug-in 0.
    mvtest::setString(mailboxKey("bob"), "UserType", "zero"); // unreadable as a number
    mvtest::setDword(mailboxKey("bob"), "AccessKeys", SuspendTagAll);
    // With both tags set, the client suspension is the one reported, not the general one.
    mvtest::setDword(mailboxKey("carol"), "AccessKeys", SuspendTagAll | SuspendTagClient);
    mvtest::setString(mailboxKey("dave"), "AccessKeys", "x");
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE, mailboxKey("alice").c_str(), 0,
                                          KEY_ALL_ACCESS, &key));
    RegDeleteValue(key, "UserType");
    RegCloseKey(key);

    MailboxEnumeration* e = StartMailboxEnumeration(server_, kDefaultName);
    ASSERT_NE(nullptr, e);
    struct Row {
        std::string Name;
        LONG Number;
        DWORD Suspension;
    };
    std::vector<Row> rows;
    char name[MV_MAILBOX_NAME_SIZE];
    // In and out: the buffer size goes in and the name's length comes back, so it has to be set
    // again before each call.
    DWORD length = sizeof name;
    LONG number = 0;
    DWORD suspension = 0;
    while (FindNextMailboxEx(e, name, &length, &number, &suspension)) {
        EXPECT_EQ(std::strlen(name), length);
        rows.push_back({name, number, suspension});
        length = sizeof name;
    }
    // Tells a completed pass from one that broke off, and must come before other calls change the
    // last error.
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
    // Fatal on a mismatch, because the rows are indexed below. The indexes also rely on the names
    // coming in alphabetical order.
    ASSERT_EQ(4u, rows.size());
    EXPECT_EQ("alice", rows[0].Name);
    EXPECT_EQ(0, rows[0].Number);
    EXPECT_EQ(-1, rows[1].Number);
    EXPECT_EQ(MailboxSuspendedAll, rows[1].Suspension);
    EXPECT_EQ(MailboxSuspendedClient, rows[2].Suspension);
    EXPECT_EQ(MailboxSuspendedClient, rows[3].Suspension); // unreadable tags count as suspended
    EXPECT_EQ(0, rows[3].Number);
    // The length is required, since without it the size of the buffer is unknown.
    EXPECT_FALSE(FindNextMailbox(e, name, nullptr, &number));
    EXPECT_EQ(kInvalid, GetLastError());
    ASSERT_TRUE(CloseMailboxEnumeration(e));

    e = StartMailboxEnumeration(server_, nullptr);
    // The first name, "alice", needs six bytes with its terminator, so three give ERROR_MORE_DATA
    // and not a cut name.
    char tiny[3];
    length = sizeof tiny;
    EXPECT_FALSE(FindNextMailbox(e, tiny, &length, &number));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    CloseMailboxEnumeration(e);
}

// A domain's whole pass is kept between changes; every change shows in the
// next pass, and one made during a pass shows in its rest.
TEST_F(Mailboxes, EnumerationFollowsEveryChange) {
    // Runs one enumeration and returns its rows as "name:number:suspension " in a single string,
    // so that order, content and count are compared at once. The optional callback runs after the
    // first row has been read.
    auto pass = [&](std::function<void()> midway = nullptr) {
        std::string seen;
        MailboxEnumeration* e = StartMailboxEnumeration(server_, nullptr);
        char name[MV_MAILBOX_NAME_SIZE];
        DWORD length = sizeof name;
        LONG number = 0;
        DWORD suspension = 0;
        while (FindNextMailboxEx(e, name, &length, &number, &suspension)) {
            seen += std::string(name) + ":" + std::to_string(number) + ":" +
                    std::to_string(suspension) + " ";
            if (midway) {
                midway();
                // Cleared after its first run, otherwise the change would be repeated at every
                // later row.
                midway = nullptr;
            }
            length = sizeof name;
        }
        EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
        CloseMailboxEnumeration(e);
        return seen;
    };
    createMailbox("bob");
    createMailbox("dave");
    EXPECT_EQ("bob:0:0 dave:0:0 ", pass());
    EXPECT_EQ("bob:0:0 dave:0:0 ", pass()); // from the kept pass
    // The cases build on each other and cannot be reordered: carol is created, then given type 7,
    // and keeps it in the later rows. The 40 is the suspension in decimal that SuspendTagAll leads
    // to. The last three changes go straight to the registry, so the kept pass must notice those
    // too.
    struct Case {
        const char* What;
        std::function<void()> Change;
        const char* Seen;
    } cases[] = {
        {"created", [&] { createMailbox("carol"); }, "bob:0:0 carol:0:0 dave:0:0 "},
        {"type", [&] { mvtest::setDword(mailboxKey("carol"), "UserType", 7); },
         "bob:0:0 carol:7:0 dave:0:0 "},
        {"suspended", [&] { mvtest::setDword(mailboxKey("dave"), "AccessKeys", SuspendTagAll); },
         "bob:0:0 carol:7:0 dave:0:40 "},
        {"deleted", [&] { RegDeleteTree(HKEY_LOCAL_MACHINE, mailboxKey("bob").c_str()); },
         "carol:7:0 dave:0:40 "},
    };
    for (const Case& c : cases) {
        c.Change();
        // The first pass after a change must not use the outdated rows, and the second must give
        // the same answer from what was kept.
        EXPECT_EQ(c.Seen, pass()) << c.What;
        EXPECT_EQ(c.Seen, pass()) << c.What;
    }
    // Erin is created once carol's row has been read and sorts after dave, so the same pass still
    // has to reach her.
    EXPECT_EQ("carol:7:0 dave:0:40 erin:0:0 ", pass([&] { createMailbox("erin"); }));
    EXPECT_EQ("carol:7:0 dave:0:40 erin:0:0 ", pass());
}

class TestStore : public CofferhubTest {
    // The file name sets the plug-in's number: Coffertest installed as Cofferplug2 is the store
    // that the tests below address as 2.
    Plugins plugins() const override {
        return {{"Cofferplug0", ""}, {"Coffertest", "Cofferplug2"}};
    }
};

// When the store refuses, the caller gets its error code, its text can be fetched afterwards, and
// no mailbox key remains that would block a later attempt.
TEST_F(TestStore, PluginRefusalLeavesNoKeyAndExplains) {
    EXPECT_FALSE(CreateMailbox(server_, "refuse1", 2, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_FALSE(mvtest::keyExists(mailboxKey("refuse1")));
    char text[64];
    DWORD size = sizeof text;
    ASSERT_TRUE(GetMailboxManagerErrorString(text, &size));
    EXPECT_STREQ("test store: creation refused", text);
}

// No plug-in is named in these calls. With 0 and 2 installed, 2 is the one that creates the
// mailbox, and its number is both returned and stored as UserType.
TEST_F(TestStore, FirstUseAsksTheHighestPluginAndKnowsPasswords) {
    LONG number = 0;
    MailboxPtr box(CreateOpenMailbox(server_, "auto1", nullptr, &number));
    ASSERT_NE(nullptr, box) << GetLastError();
    EXPECT_EQ(2, number);
    EXPECT_EQ(2u, mvtest::readDword(mailboxKey("auto1"), "UserType"));

    // "+" is only for callers that bring a password.
    EXPECT_EQ(nullptr, CreateOpenMailbox(server_, "a+b", nullptr, &number));
    EXPECT_EQ(kInvalid, GetLastError());
    // With a password the "+" passes the name check, so the failure is now not found instead of
    // invalid parameter.
    EXPECT_EQ(nullptr, CreateOpenMailboxPsw(server_, "a+b", nullptr, &number, "wrong"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    MailboxPtr plus(CreateOpenMailboxPsw(server_, "a+b", nullptr, &number, "open-sesame"));
    ASSERT_NE(nullptr, plus) << GetLastError();
    EXPECT_EQ(2, number);
    // A password relaxes the rule for "+" only. A name that climbs out of the tree stays refused
    // even with the password that was accepted above.
    EXPECT_EQ(nullptr, CreateOpenMailboxPsw(server_, "../x", nullptr, &number, "open-sesame"));
    EXPECT_EQ(kInvalid, GetLastError());
}

// Walks the accounts that the store offers for new mailboxes. As in the enumeration of mailboxes,
// the length is reset before each call and the end is reported as ERROR_NO_MORE_ITEMS.
TEST_F(TestStore, CreationHandleListsTheStoreAccounts) {
    MailboxCreationHandle* handle = OpenMailboxCreationHandle(nullptr, server_, 2, nullptr);
    ASSERT_NE(nullptr, handle) << GetLastError();
    std::vector<std::string> names;
    char name[16];
    DWORD length = sizeof name;
    while (GetNextNewMailbox(handle, name, &length)) {
        names.emplace_back(name);
        length = sizeof name;
    }
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
    EXPECT_EQ((std::vector<std::string>{"alpha", "beta"}), names);
    // The list is already used up, yet a zero length gives invalid parameter, so the arguments are
    // checked before the end of the list is reported.
    length = 0;
    EXPECT_FALSE(GetNextNewMailbox(handle, name, &length));
    EXPECT_EQ(kInvalid, GetLastError());
    EXPECT_TRUE(CloseMailboxCreationHandle(handle));

    // Plug-in 0 is installed but has no such list to offer, hence not supported and not a missing
    // plug-in.
    EXPECT_EQ(nullptr, OpenMailboxCreationHandle(nullptr, server_, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
}

// Automatic deletion on open: only for the stores that may lose accounts, and
// only when the store positively says the account is gone.
class AutoDelete : public CofferhubTest {
    Plugins plugins() const override {
        return {{"Coffertest", "Cofferplug1"}, {"CoffertestNoEntry", "Cofferplug4"}};
    }
};

TEST_F(AutoDelete, OnlyAGoneAccountOfStores235IsDestroyed) {
    // SetUp has already opened the manager, so the added file has no effect until the restart
    // below.
    folder_->add("Coffertest", "Cofferplug5");
    // Plug-ins are loaded at the first init: restart the manager to see plug-in 5.
    TermMailboxManager();
    ManagerInitBlock block{20, 2, 0, 0, nullptr};
    ASSERT_TRUE(InitMailboxManager(&block));
    mvtest::setDword(MV_PRODUCT_KEY, "AutoDelMailboxes", 1);
    // Keeps the remove flag out of the queued code, which is why DelCode1 is compared with the
    // bare reason below.
    mvtest::setDword(MV_PRODUCT_KEY, "RemoveMbxDir", 0);

    // TestOpenError makes the store fail the open with the given code. "gone5" and "gone1" get the
    // same code and differ only in their store, while the other two share store 5 and differ in
    // the error.
    struct Case {
        const char* Name;
        DWORD Plugin;
        DWORD OpenError;
        bool Destroyed;
    } cases[] = {
        {"gone5", 5, ERROR_FILE_NOT_FOUND, true},
        {"netdown5", 5, ERROR_BAD_NETPATH, false},
        {"denied5", 5, ERROR_ACCESS_DENIED, false},
        {"gone1", 1, ERROR_FILE_NOT_FOUND, false},
    };
    for (const Case& c : cases) {
        createMailbox(c.Name, c.Plugin);
        mvtest::setDword(mailboxKey(c.Name), "TestOpenError", c.OpenError);
        EXPECT_EQ(nullptr, OpenMailbox(server_, c.Name, nullptr));
        // The caller sees the store's own error in every case, also when the mailbox was destroyed
        // on the way.
        EXPECT_EQ(c.OpenError, GetLastError()) << c.Name;
        EXPECT_EQ(!c.Destroyed, mvtest::keyExists(mailboxKey(c.Name))) << c.Name;
    }
    // No folder was ever made for "gone5", so there was nothing to move aside and the queue holds
    // the plain path.
    EXPECT_EQ(mailboxRoot() + "/gone5",
              mvtest::readString(mvtest::productKey("MbxDeathRow"), "MbxDir1"));
    EXPECT_EQ(DeletionReasonInvalidUser,
              mvtest::readDword(mvtest::productKey("MbxDeathRow"), "DelCode1"));

    // Same store and same error as "gone5", so only the switch can explain why this mailbox stays.
    mvtest::setDword(MV_PRODUCT_KEY, "AutoDelMailboxes", 0);
    createMailbox("kept5", 5);
    mvtest::setDword(mailboxKey("kept5"), "TestOpenError", ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(nullptr, OpenMailbox(server_, "kept5", nullptr));
    EXPECT_TRUE(mvtest::keyExists(mailboxKey("kept5")));
}

class DeleteKeyStore : public CofferhubTest {
    Plugins plugins() const override { return {{"Coffertest", "Cofferplug2"}}; }
};

TEST_F(DeleteKeyStore, MailboxWithTheDeleteKeyVanishesAtOpen) {
    createMailbox("doomed", 2);
    createMailbox("kept", 2);
    // The two values differ in their last character alone, and the second mailbox shows that
    // having store keys is not enough to be deleted.
    mvtest::setString(mailboxKey("doomed"), "TestStoreKeys", "XXXXXXX6");
    mvtest::setString(mailboxKey("kept"), "TestStoreKeys", "XXXXXXX5");
    EXPECT_EQ(nullptr, OpenMailbox(server_, "doomed", nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_FALSE(mvtest::keyExists(mailboxKey("doomed")));
    // RemoveMbxDir is not set to 0 in this test, so the queued code carries the remove flag along
    // with the reason.
    EXPECT_EQ(DeletionReasonDeleteKey | DeletionRemoveDirectory,
              mvtest::readDword(mvtest::productKey("MbxDeathRow"), "DelCode1"));
    MailboxPtr kept(OpenMailbox(server_, "kept", nullptr));
    EXPECT_NE(nullptr, kept);
}

} // namespace
