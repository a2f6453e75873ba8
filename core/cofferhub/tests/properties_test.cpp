// Mailbox properties, access keys, suspension tags and the password calls of the manager.
#include "cofferhub_fixture.h"

namespace {

// Typed as DWORD, so it compares with GetLastError without the cast the other error codes need
// here.
constexpr DWORD kInvalid = ERROR_INVALID_PARAMETER;

// Gives each test a new mailbox "alice" of plug-in 0 in example.org and an open handle to it.
// Tests may close that handle early to see what closing does.
class Properties : public CofferhubTest {
  protected:
    void SetUp() override {
        // The base class goes first: the calls below need its server_.
        CofferhubTest::SetUp();
        createDomain("example.org");
        createMailbox("alice", 0, "example.org");
        alice_.reset(OpenMailbox(server_, "alice", "example.org"));
        ASSERT_NE(nullptr, alice_);
    }
    void TearDown() override {
        // Closed before the base class shuts down; left to the member's destructor, the handle
        // would be closed after TearDown.
        alice_.reset();
        CofferhubTest::TearDown();
    }
    // Reads a property as text. A failed call marks the test as failed but does not stop it, and
    // whatever the buffer holds is returned.
    std::string text(MailboxHandle* mailbox, const char* name) {
        char buffer[512] = "";
        DWORD size = sizeof buffer;
        EXPECT_TRUE(GetMailboxProperty(mailbox, name, buffer, &size, nullptr)) << name;
        return buffer;
    }
    // Gives the keys after inheritance and suspension, where text with "MbxAccessKeys" gives the
    // mailbox's own, X for each inherited one.
    std::string effectiveKeys(MailboxHandle* mailbox) {
        char keys[MAILBOX_ACCESS_KEYS_SIZE] = "";
        EXPECT_TRUE(GetMailboxAccessKeys2(server_, mailbox, keys, sizeof keys)) << GetLastError();
        return keys;
    }
    MailboxPtr alice_;
};

TEST_F(Properties, DefaultsOfValuesNotStored) {
    // Properties with a default report REG_DWORD. Privilege and EnableAutoReply have none: they
    // read as 0 with type 0, yet still succeed with a size of 4.
    struct Case {
        const char* Name;
        DWORD Value;
        DWORD Type;
    } cases[] = {
        {"QuotaLimit", 0xFFFFFFFFu, REG_DWORD},
        {"MailboxLife", 0xFFFFFFFFu, REG_DWORD},
        {"Privilege", 0, 0},
        {"EnableAutoReply", 0, 0},
        {"UseDomainAccessKeys", 1, REG_DWORD},
    };
    for (const Case& c : cases) {
        // Start values that no case expects, so an output left unwritten shows up.
        DWORD value = 12345;
        DWORD size = sizeof value;
        DWORD type = 99;
        ASSERT_TRUE(GetMailboxProperty(alice_.get(), c.Name, &value, &size, &type)) << c.Name;
        EXPECT_EQ(c.Value, value) << c.Name;
        EXPECT_EQ(c.Type, type) << c.Name;
        EXPECT_EQ(4u, size) << c.Name;
    }
    // Room for the eight keys but not for the terminator, so the call fails and asks for 9 bytes.
    char keys[8];
    DWORD size = sizeof keys;
    EXPECT_FALSE(GetMailboxProperty(alice_.get(), "MbxAccessKeys", keys, &size, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(9u, size);
    EXPECT_EQ("XXXXXXXX", text(alice_.get(), "MbxAccessKeys"));
    EXPECT_EQ("alice", text(alice_.get(), "MailboxName"));
    EXPECT_EQ("example.org", text(alice_.get(), "MailboxDomain2"));
    // A domain's mailboxes lie in a folder named "~" plus the domain; those of the default domain
    // lie directly under the root, as for bob below.
    EXPECT_EQ(mailboxRoot() + "/~example.org/alice", text(alice_.get(), "MailboxDirectory"));

    // The capital letter shows that the directory name is put into lower case. In the default
    // domain MailboxDomain is empty, while MailboxDomain2 gives a name.
    createMailbox("Bob");
    MailboxPtr bob(OpenMailbox(server_, "Bob", nullptr));
    EXPECT_EQ("", text(bob.get(), "MailboxDomain"));
    EXPECT_EQ(kDefaultName, text(bob.get(), "MailboxDomain2"));
    EXPECT_EQ(mailboxRoot() + "/bob", text(bob.get(), "MailboxDirectory"));

    // A property name must not be empty or contain a backslash, which separates keys in a registry
    // path.
    for (const char* name : {"", "Auto\\Reply"}) {
        size = sizeof keys;
        EXPECT_FALSE(GetMailboxProperty(alice_.get(), name, keys, &size, nullptr));
        EXPECT_EQ(kInvalid, GetLastError());
    }
}

TEST_F(Properties, WritesGoWhereTheyBelong) {
    DWORD dir = 0;
    // The directory and the name can be read but not set. The lower-case "mailboxname" shows that
    // the rule ignores case.
    EXPECT_FALSE(SetMailboxProperty(alice_.get(), REG_SZ, "MailboxDirectory", "/x", 3));
    EXPECT_EQ(static_cast<DWORD>(ERROR_CANTWRITE), GetLastError());
    EXPECT_FALSE(SetMailboxProperty(alice_.get(), REG_SZ, "mailboxname", "x", 2));
    EXPECT_EQ(static_cast<DWORD>(ERROR_CANTWRITE), GetLastError());
    EXPECT_TRUE(SetMailboxProperty(alice_.get(), REG_SZ, "QuotaLimit", "10", 3)); // types are free
    // No data is refused even with a valid pointer; a text is emptied by passing its terminator
    // with size 1, as for ForwardTo below.
    EXPECT_FALSE(SetMailboxProperty(alice_.get(), REG_DWORD, "QuotaLimit", &dir, 0));
    EXPECT_EQ(kInvalid, GetLastError());

    std::string key = mailboxKey("alice", "example.org");
    ASSERT_TRUE(SetMailboxProperty(alice_.get(), REG_SZ, "Message", "Away", 5));
    // Message is kept in the AutoReply subkey. The write must land there and not among the
    // mailbox's own values, while a read by the plain name still finds it.
    EXPECT_EQ("Away", mvtest::readString(key + "\\AutoReply", "Message"));
    bool found = true;
    mvtest::readValue(key, "Message", &found);
    EXPECT_FALSE(found);
    EXPECT_EQ("Away", text(alice_.get(), "Message"));

    ASSERT_TRUE(SetMailboxProperty(alice_.get(), REG_SZ, "ForwardTo", "bob@example.org", 16));
    // Writing an empty text removes the value instead of storing an empty one.
    ASSERT_TRUE(SetMailboxProperty(alice_.get(), REG_SZ, "ForwardTo", "", 1));
    mvtest::readValue(key, "ForwardTo", &found);
    EXPECT_FALSE(found);

    mvtest::setString(key, "MbxAccessKeys", "X1");
    // Stored keys shorter than eight are filled up with X, which means inherited.
    EXPECT_EQ("X1XXXXXX", text(alice_.get(), "MbxAccessKeys"));
}

TEST_F(Properties, ChangesArePublishedAtClose) {
    // Opened before the write, so it compares with the version from that moment.
    MailboxPtr earlier(OpenMailbox(server_, "alice", "example.org"));
    EXPECT_FALSE(NewMailboxPropertiesAvailable(earlier.get()));
    DWORD one = 1;
    ASSERT_TRUE(SetMailboxProperty(alice_.get(), REG_DWORD, "DontDeliver", &one, sizeof one));
    // The write has happened, but it is not announced while the writing handle is open; the reset
    // below closes that handle.
    EXPECT_FALSE(NewMailboxPropertiesAvailable(earlier.get()));
    alice_.reset();
    EXPECT_TRUE(NewMailboxPropertiesAvailable(earlier.get()));
    // Asked twice because the answer must not clear the flag; it stays true for this handle.
    EXPECT_TRUE(NewMailboxPropertiesAvailable(earlier.get()));
    // A counter moved back below the one at open is a change too.
    {
        MailboxPtr opened(OpenMailbox(server_, "alice", "example.org"));
        DWORD at = mvtest::readDword(mailboxKey("alice", "example.org"), "ConfigVersion");
        EXPECT_FALSE(NewMailboxPropertiesAvailable(opened.get()));
        // The stored number is now lower than the one the handle remembers. The check must look
        // for a difference, not for a higher number.
        mvtest::setDword(mailboxKey("alice", "example.org"), "ConfigVersion", at - 1);
        EXPECT_TRUE(NewMailboxPropertiesAvailable(opened.get()));
        mvtest::setDword(mailboxKey("alice", "example.org"), "ConfigVersion", at);
    }
    // A handle without writes publishes nothing; password calls are no writes.
    MailboxPtr reader(OpenMailbox(server_, "alice", "example.org"));
    ASSERT_TRUE(SetMailboxPassword(reader.get(), "pw"));
    // Read after the password call and before the close, so the comparison covers the close, which
    // is when property writes are published.
    DWORD version = mvtest::readDword(mailboxKey("alice", "example.org"), "ConfigVersion");
    reader.reset();
    EXPECT_EQ(version, mvtest::readDword(mailboxKey("alice", "example.org"), "ConfigVersion"));
}

TEST_F(Properties, EffectiveAccessKeysInherit) {
    // The result when mailbox, domain and server store no keys: all but the last are granted.
    EXPECT_EQ("11111110", effectiveKeys(alice_.get()));
    std::string key = mailboxKey("alice", "example.org");
    mvtest::setString(key, "MbxAccessKeys", "X1");
    mvtest::setString(mvtest::productKey("Domains\\example.org"), "DefDomainMbxAccessKeys",
                      "10101010");
    // The mailbox's X1XXXXXX decides the second key alone, granting it against the domain's 0. The
    // other seven come from 10101010, which gives 11101010.
    EXPECT_EQ("11101010", effectiveKeys(alice_.get()));
    // Still inherited after the domain: denied.
    mvtest::setString(mvtest::productKey("Domains\\example.org"), "DefDomainMbxAccessKeys",
                      "1X1X1X1X");
    // Keys four, six and eight are X in both mailbox and domain and come out as 0.
    EXPECT_EQ("11101010", effectiveKeys(alice_.get()));
    mvtest::setString(MV_PRODUCT_KEY, "DefServerMbxAccessKeys", "00000000");
    mvtest::setString(mvtest::productKey("Domains\\example.org"), "DefDomainMbxAccessKeys", "");
    // With the domain's keys empty, the server's 00000000 fill the gaps; the mailbox's own second
    // key remains 1.
    EXPECT_EQ("01000000", effectiveKeys(alice_.get()));

    // Keys that cannot be read deny everything.
    mvtest::setString(key, "MbxAccessKeys", std::string(200, '1'));
    char keys[MAILBOX_ACCESS_KEYS_SIZE] = "";
    EXPECT_FALSE(GetMailboxAccessKeys2(server_, alice_.get(), keys, sizeof keys));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_STREQ("00000000", keys);
    // Eight bytes cannot hold eight keys and a terminator; here that is a bad argument, not
    // ERROR_MORE_DATA.
    EXPECT_FALSE(GetMailboxAccessKeys2(server_, alice_.get(), keys, 8));
    EXPECT_EQ(kInvalid, GetLastError());
}

TEST_F(Properties, SuspensionTagsBecomeAccessKeys) {
    std::string key = mailboxKey("alice", "example.org");
    EXPECT_TRUE(SuspendTagsToAccessKeys(server_, "alice", "example.org")); // no tags: nothing
    mvtest::setString(key, "MbxAccessKeys", "11111110");
    // The tag calls take the domain before the mailbox name, the reverse of
    // SuspendTagsToAccessKeys and OpenMailbox. Both are plain strings, so the compiler does not
    // notice a swap.
    ASSERT_TRUE(SetMailboxAccessKeys(server_, "example.org", "alice", SuspendTagAll));
    DWORD tags = 0;
    ASSERT_TRUE(GetMailboxAccessKeys(server_, "example.org", "alice", &tags));
    EXPECT_EQ(SuspendTagAll, tags);
    DWORD version = mvtest::readDword(key, "ConfigVersion");

    ASSERT_TRUE(SuspendTagsToAccessKeys(server_, "alice", "example.org")) << GetLastError();
    // SuspendTagAll denies the first three keys and keeps the rest: 11111110 becomes 00011110.
    EXPECT_EQ("00011110", mvtest::readString(key, "MbxAccessKeys"));
    bool found = false;
    // The 0 must really be stored, since a missing UseDomainAccessKeys reads as 1 through the
    // manager; found tells the two apart.
    EXPECT_EQ(0u, mvtest::readDword(key, "UseDomainAccessKeys", &found));
    EXPECT_TRUE(found);
    // The tags go once the keys have taken over their effect.
    mvtest::readValue(key, "AccessKeys", &found);
    EXPECT_FALSE(found);
    // One conversion raises the version by exactly one. The repeat below finds no tags, succeeds
    // and leaves the number alone.
    EXPECT_EQ(version + 1, mvtest::readDword(key, "ConfigVersion"));
    EXPECT_TRUE(SuspendTagsToAccessKeys(server_, "alice", "example.org"));
    EXPECT_EQ(version + 1, mvtest::readDword(key, "ConfigVersion"));

    // A start value other than 0 shows that a failed read sets the result to 0.
    tags = 7;
    EXPECT_FALSE(GetMailboxAccessKeys(server_, "example.org", "alice", &tags));
    EXPECT_EQ(0u, tags);
    // A mailbox that cannot be opened is a failure, not a success.
    mvtest::setDword(mvtest::productKey("MailUsers\\ghost"), "AccessKeys", SuspendTagClient);
    EXPECT_FALSE(SuspendTagsToAccessKeys(server_, "ghost", nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_FALSE(GetMailboxAccessKeys(server_, "example.org", "~bad", &tags));
    EXPECT_EQ(kInvalid, GetLastError());

    ASSERT_TRUE(SetOldMailboxStatus(server_, "example.org", "alice", "Suspended", 1));
    DWORD status = 0;
    ASSERT_TRUE(GetOldMailboxStatus(server_, "example.org", "alice", "Suspended", &status));
    EXPECT_EQ(1u, status);
    // This status was not set, so the call fails and must overwrite the 1 left by the previous
    // read.
    EXPECT_FALSE(GetOldMailboxStatus(server_, "example.org", "alice", "Deleted", &status));
    EXPECT_EQ(0u, status);
}

// The services ask for the effective keys: a mailbox's tags suspend it at
// once, before any conversion, and stop when they are cleared.
TEST_F(Properties, SuspensionTagsTakeEffectAtOnce) {
    // SuspendTagClient denies the first two keys and SuspendTagAll the first three; with both set,
    // the wider one decides. Each round replaces the tags of the one before, and the closing 0
    // lifts the suspension.
    const struct {
        DWORD tags;
        const char* keys;
    } cases[] = {
        {SuspendTagClient, "00111110"},
        {SuspendTagAll, "00011110"},
        {SuspendTagClient | SuspendTagAll, "00011110"},
        {4, "11111110"}, // no suspension bit
        {0, "11111110"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(SetMailboxAccessKeys(server_, "example.org", "alice", c.tags));
        EXPECT_EQ(c.keys, effectiveKeys(alice_.get())) << c.tags;
    }
    // Tags that cannot be read count as suspended, as the listing counts them.
    std::string key = mailboxKey("alice", "example.org");
    // Stored as text where a DWORD is expected. The content "0" does not help: the result equals
    // that of SuspendTagAll.
    mvtest::setString(key, "AccessKeys", "0");
    EXPECT_EQ("00011110", effectiveKeys(alice_.get()));
    bool found = true;
    mvtest::readValue(key, "MbxAccessKeys", &found);
    // The suspension was worked out on each request; nothing may have been written to the
    // mailbox's own keys.
    EXPECT_FALSE(found);
}

TEST_F(Properties, PasswordLengthAndArguments) {
    // 64 characters is the longest password accepted, 65 the shortest refused. Different letters
    // keep the two from being confused.
    std::string p64(64, 'p');
    std::string p65(65, 'q');
    ASSERT_TRUE(SetMailboxPassword(alice_.get(), p64.c_str())) << GetLastError();
    EXPECT_FALSE(SetMailboxPassword(alice_.get(), p65.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PASSWORDNAME), GetLastError());
    // The old password is right, so the length of the new one is the sole reason to refuse.
    EXPECT_FALSE(ChangeMailboxPassword(alice_.get(), p64.c_str(), p65.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PASSWORDNAME), GetLastError());
    // Both refusals must have left the first password in place.
    EXPECT_TRUE(ValidMailboxPassword(alice_.get(), p64.c_str()));
    char buffer[80] = "";
    ASSERT_TRUE(GetMailboxPassword(alice_.get(), buffer, sizeof buffer));
    EXPECT_EQ(p64, buffer);
    // A null password is a bad argument, not a wrong password.
    EXPECT_FALSE(ValidMailboxPassword(alice_.get(), nullptr));
    EXPECT_EQ(kInvalid, GetLastError());
    EXPECT_FALSE(GetMailboxPassword(nullptr, buffer, sizeof buffer));
    EXPECT_EQ(kInvalid, GetLastError());
}

// A store that keeps access keys itself.
class KeyStore : public CofferhubTest {
    Plugins plugins() const override { return {{"Coffertest", "Cofferplug2"}}; }

  protected:
    void SetUp() override {
        CofferhubTest::SetUp();
        createMailbox("kim", 2);
        key_ = mailboxKey("kim");
        // The 6 is a store value outside the usual 0, 1 and X; the tests follow how the manager
        // shows and changes it.
        mvtest::setString(key_, "TestStoreKeys", "1X6XXXXX");
        kim_.reset(OpenMailbox(server_, "kim", nullptr));
        ASSERT_NE(nullptr, kim_);
    }
    void TearDown() override {
        // Same order as in SetUp reversed: the mailbox closes while the manager and the plug-in
        // are still there.
        kim_.reset();
        CofferhubTest::TearDown();
    }
    std::string keys() {
        char buffer[MAILBOX_ACCESS_KEYS_SIZE] = "";
        DWORD size = sizeof buffer;
        EXPECT_TRUE(GetMailboxProperty(kim_.get(), "MbxAccessKeys", buffer, &size, nullptr));
        return buffer;
    }
    std::string key_;
    MailboxPtr kim_;
};

TEST_F(KeyStore, ReadAndWriteMergeWithTheOverrides) {
    // The store's 6 is shown to callers as 1.
    EXPECT_EQ("1X1XXXXX", keys());
    ASSERT_TRUE(SetMailboxProperty(kim_.get(), REG_SZ, "MbxAccessKeys", "0X0XXXXX", 9));
    // The two zeros take different ways. The store's first key, a plain 1, stays as it is and gets
    // an override of 0 in the registry; the third changes in the store from 6 to 5 and needs no
    // override.
    EXPECT_EQ("0XXXXXXX", mvtest::readString(key_, "MbxAccessKeys"));
    EXPECT_EQ("1X5XXXXX", mvtest::readString(key_, "TestStoreKeys"));
    // Merged again, the override gives the first 0 and the store's 5 reads as 0, so the caller
    // gets back what was written.
    EXPECT_EQ("0X0XXXXX", keys());

    // An override equal to the store's value is dropped at the next read.
    mvtest::setString(key_, "MbxAccessKeys", "1XXXXXXX");
    EXPECT_EQ("1X0XXXXX", keys());
    // The read itself rewrote the registry: the override 1 matched the store's first key and
    // became X.
    EXPECT_EQ("XXXXXXXX", mvtest::readString(key_, "MbxAccessKeys"));

    // Writing the empty value removes the overrides.
    mvtest::setString(key_, "MbxAccessKeys", "0XXXXXXX");
    // Size 1 is the terminator alone. The whole value must go, not merely turn into eight X.
    ASSERT_TRUE(SetMailboxProperty(kim_.get(), REG_SZ, "MbxAccessKeys", "", 1));
    bool found = true;
    mvtest::readValue(key_, "MbxAccessKeys", &found);
    EXPECT_FALSE(found);

    // FullName is claimed but answered "not supported": it lives in the registry.
    ASSERT_TRUE(SetMailboxProperty(kim_.get(), REG_SZ, "FullName", "Kim", 4));
    // The manager must take the store's ERROR_NOT_SUPPORTED as a sign to write the registry
    // itself, not as a failure of the call.
    EXPECT_EQ("Kim", mvtest::readString(key_, "FullName"));
}

TEST_F(KeyStore, StoreFailuresAreReported) {
    mvtest::setDword(key_, "TestFailSet", 1);
    // The same write succeeds in the test above, so the switch alone makes it fail, and the
    // store's own error code must reach the caller.
    EXPECT_FALSE(SetMailboxProperty(kim_.get(), REG_SZ, "MbxAccessKeys", "0X0XXXXX", 9));
    EXPECT_EQ(static_cast<DWORD>(ERROR_WRITE_FAULT), GetLastError());
    EXPECT_EQ("1X6XXXXX", mvtest::readString(key_, "TestStoreKeys"));

    // A suspension whose replacement cannot be written stays in force.
    mvtest::setDword(key_, "AccessKeys", SuspendTagClient);
    EXPECT_FALSE(SuspendTagsToAccessKeys(server_, "kim", nullptr));
    DWORD tags = 0;
    // The tags may be removed only after the new keys are stored; in the other order this failure
    // would lift the suspension.
    ASSERT_TRUE(GetMailboxAccessKeys(server_, nullptr, "kim", &tags));
    EXPECT_EQ(SuspendTagClient, tags);
}

} // namespace
