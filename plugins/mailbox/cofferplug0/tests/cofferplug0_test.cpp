// The registry store's entries, called directly and through the mailbox manager.
#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <string>

#include "cofferhub.h"
#include "mailbox_plugin.h"
#include "testkit/mailbox_manager.h"
#include "testkit/testkit.h"

namespace {

// Tests the registry mailbox store at two levels. The Cofferplug0 fixture loads the module by path
// and calls its entries directly on one registry key, so a test can read or damage the stored
// values behind the plug-in's back. The RegistryStore fixture goes through the mailbox manager
// with this store as the only plug-in installed, and shows that the manager passes on the same
// answers. Both keep their registry in a temporary root and must close the hives before that root
// is removed.
constexpr DWORD kInvalid = ERROR_INVALID_PARAMETER;
constexpr DWORD kUnsupported = ERROR_NOT_SUPPORTED;
constexpr DWORD kWrong = ERROR_INVALID_PASSWORD;

// The plug-in loaded by path, with a mailbox key in a private root.
class Cofferplug0 : public ::testing::Test {
  protected:
    // The root comes first so that the key is created inside it. The entries are looked up once
    // here; a missing one is recorded as a failure and leaves a null pointer.
    void SetUp() override {
        root_ = std::make_unique<mvtest::TempRoot>();
        module_ = dlopen((mvtest::buildDir() + "/lib/Cofferplug0.so").c_str(), RTLD_NOW);
        ASSERT_NE(nullptr, module_) << dlerror();
        ASSERT_EQ(ERROR_SUCCESS,
                  RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Test\\alice", 0, nullptr, 0,
                                 KEY_ALL_ACCESS, nullptr, &key_, nullptr));
        create_ = entry<PluginCreateMailboxFn>("PluginCreateMailbox");
        open_ = entry<PluginOpenMailboxFn>("PluginOpenMailbox");
        close_ = entry<PluginCloseMailboxFn>("PluginCloseMailbox");
        get_ = entry<PluginGetMailboxPasswordFn>("PluginGetMailboxPassword");
        set_ = entry<PluginSetMailboxPasswordFn>("PluginSetMailboxPassword");
        change_ = entry<PluginChangeMailboxPasswordFn>("PluginChangeMailboxPassword");
        valid_ = entry<PluginValidMailboxPasswordFn>("PluginValidMailboxPassword");
    }
    // The order matters. The mailbox uses key_ without owning it, so it is closed first, and
    // close_ lies in the module, so the module is unloaded after that. The hives are closed before
    // the root that holds them goes away.
    void TearDown() override {
        if (mailbox_ != nullptr)
            close_(mailbox_);
        RegCloseKey(key_);
        dlclose(module_);
        MvRegCloseHives();
        root_.reset();
    }
    // Fn cannot be deduced and must be named by the caller. A missing symbol fails the test but
    // does not stop it, and null is returned.
    template <typename Fn> Fn entry(const char* name) {
        auto fn = reinterpret_cast<Fn>(dlsym(module_, name));
        EXPECT_NE(nullptr, fn) << name;
        return fn;
    }
    // The mailbox is kept in mailbox_ for check() and for TearDown, which closes it. Call this
    // once per test: a second call would overwrite the pointer and leave the first mailbox open.
    PluginMailbox* openAlice() {
        mailbox_ = open_(nullptr, "alice", key_, "example.org");
        EXPECT_NE(nullptr, mailbox_);
        return mailbox_;
    }
    // The buffer starts zeroed and one byte is held back from the query, so the text ends in a NUL
    // whatever is stored. A missing value and an empty one both come back as an empty string; pass
    // rc to tell them apart.
    std::string value(const char* name, LONG* rc = nullptr) {
        char data[512] = "";
        DWORD size = sizeof data - 1;
        LONG result =
            RegQueryValueEx(key_, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
        if (rc != nullptr)
            *rc = result;
        return data;
    }
    // The check's result: 0 when the password is accepted, else the error.
    DWORD check(const char* password) {
        // Cleared first so that an error left by an earlier call is not reported as this one's.
        SetLastError(0);
        return valid_(mailbox_, password) ? 0 : GetLastError();
    }

    // Held by pointer so that TearDown can remove the root at a chosen moment, after the hives are
    // closed.
    std::unique_ptr<mvtest::TempRoot> root_;
    void* module_ = nullptr;
    HKEY key_ = nullptr;
    // Null until openAlice() is called; TearDown closes it only when it is set.
    PluginMailbox* mailbox_ = nullptr;
    PluginCreateMailboxFn create_ = nullptr;
    PluginOpenMailboxFn open_ = nullptr;
    PluginCloseMailboxFn close_ = nullptr;
    PluginGetMailboxPasswordFn get_ = nullptr;
    PluginSetMailboxPasswordFn set_ = nullptr;
    PluginChangeMailboxPasswordFn change_ = nullptr;
    PluginValidMailboxPasswordFn valid_ = nullptr;
};

TEST_F(Cofferplug0, InitialisationAndWhatItExports) {
    auto init = entry<InitMailboxPluginFn>("InitMailboxPlugin");
    // One accepted block, then three that each differ from it in a single field, so each refusal
    // has one possible cause.
    struct Case {
        DWORD Size, Requested, Tag;
        bool Accepted;
    } cases[] = {
        {32, 2, MV_PLUGIN_INTERFACE_TAG, true},
        {31, 2, MV_PLUGIN_INTERFACE_TAG, false},
        {32, 3, MV_PLUGIN_INTERFACE_TAG, false},
        {32, 2, MV_PLUGIN_INTERFACE_TAG ^ 1, false},
    };
    for (const Case& c : cases) {
        // The last four fields start at 9, a value the plug-in does not answer, so the comparison
        // below proves that it wrote each of them.
        PluginInitBlock block{c.Size, c.Requested, 0, c.Tag, 9, 9, 9, 9};
        EXPECT_EQ(c.Accepted, init(&block) != 0) << c.Size << " " << c.Requested;
        if (c.Accepted) {
            // The third field goes from 0 to 2, and the 1 equals the id under which the string
            // table below holds the store's name. The whole block is compared byte for byte, so a
            // stray write to another field would also show.
            PluginInitBlock expected{32, 2, 2, MV_PLUGIN_INTERFACE_TAG, 1, 0, 0, 0};
            EXPECT_EQ(0, std::memcmp(&expected, &block, sizeof block));
        } else {
            EXPECT_EQ(kInvalid, GetLastError());
        }
    }
    auto strings = static_cast<const PluginStringEntry*>(dlsym(module_, MV_PLUGIN_STRINGS_SYMBOL));
    ASSERT_NE(nullptr, strings);
    EXPECT_EQ(1u, strings[0].Id);
    EXPECT_STREQ("Registry mailbox", strings[0].Text);
    // Optional entries that this store does not have; their absence is part of what it promises
    // the manager.
    for (const char* absent : {"PluginAutoCreateMailboxPsw", "PluginOpenMailboxCreationContext",
                               "PluginGetNextNewMailbox", "PluginCloseMailboxCreationContext",
                               "PluginEditMailboxPluginConfig"})
        EXPECT_EQ(nullptr, dlsym(module_, absent)) << absent;

    auto info = entry<PluginGetServerInfoFn>("PluginGetServerInfo");
    // Twelve bytes is the full block of three numbers. The two answers start at 0, so the 1s
    // checked below must come from the entry.
    ServerInfoBlock block{12, 0, 0};
    ASSERT_TRUE(info(nullptr, &block));
    EXPECT_EQ(1u, block.CanCreate);
    EXPECT_EQ(1u, block.CanRename);
    // A block one byte too large is refused as well: the size has to match and is not a minimum.
    block.Size = 13;
    EXPECT_FALSE(info(nullptr, &block));
    EXPECT_EQ(kInvalid, GetLastError());
}

TEST_F(Cofferplug0, ArgumentChecksOfEveryEntry) {
    auto destroy = entry<PluginDestroyMailboxFn>("PluginDestroyMailbox");
    auto supported = entry<PluginMailboxPropertySupportedFn>("PluginMailboxPropertySupported");
    auto getProperty = entry<PluginGetMailboxPropertyFn>("PluginGetMailboxProperty");
    auto setProperty = entry<PluginSetMailboxPropertyFn>("PluginSetMailboxProperty");
    // The name is compared without regard to case, and a null domain counts as the default one
    // just like an empty text. "Postmaster" with "" is therefore accepted, while "postmaster" in
    // example.org is not.
    auto autoCreate = entry<PluginAutoCreateMailboxFn>("PluginAutoCreateMailbox");
    PluginMailbox* box = openAlice();
    char buffer[16] = "";
    DWORD size = sizeof buffer;
    // The property entries take the length by pointer, so the size 0 case needs a variable of its
    // own.
    DWORD zero = 0;
    DWORD type = 0;
    struct Case {
        BOOL Result;
        DWORD Error;
    };
    // The call is made while the argument is evaluated, so the last error read here still belongs
    // to it. A success is recorded with error 0.
    auto run = [](BOOL result) { return Case{result, result ? 0u : GetLastError()}; };
    // Nothing has been stored under the key at this point, so a password that got as far as the
    // stored value would answer ERROR_FILE_NOT_FOUND. The 253-character one answers kInvalid
    // because its length is checked first.
    struct Expect {
        const char* What;
        Case Got;
        bool Ok;
        DWORD Error;
    } cases[] = {
        {"create no name", run(create_(nullptr, nullptr, key_, FALSE, "")), false, kInvalid},
        {"create empty name", run(create_(nullptr, "", key_, FALSE, "")), false, kInvalid},
        {"create no key", run(create_(nullptr, "alice", nullptr, FALSE, "")), false, kInvalid},
        {"destroy", run(destroy(nullptr, "alice", key_, "")), true, 0},
        {"destroy no key", run(destroy(nullptr, "alice", nullptr, "")), false, kInvalid},
        {"destroy empty name", run(destroy(nullptr, "", key_, "")), false, kInvalid},
        {"open empty name", run(open_(nullptr, "", key_, "") != nullptr), false, kInvalid},
        {"open no key", run(open_(nullptr, "alice", nullptr, "") != nullptr), false, kInvalid},
        {"close nothing", run(close_(nullptr)), false, kInvalid},
        {"supported", run(supported(nullptr, "FullName")), false, kUnsupported},
        {"supported empty", run(supported(nullptr, "")), false, kInvalid},
        {"supported null", run(supported(nullptr, nullptr)), false, kInvalid},
        {"get", run(getProperty(box, "FullName", buffer, &size, &type)), false, kUnsupported},
        {"get size 0", run(getProperty(box, "FullName", buffer, &zero, &type)), false, kInvalid},
        {"get no buffer", run(getProperty(box, "FullName", nullptr, &size, &type)), false,
         kInvalid},
        {"get no name", run(getProperty(box, "", buffer, &size, &type)), false, kInvalid},
        {"set", run(setProperty(box, REG_SZ, "FullName", "A", 2)), false, kUnsupported},
        {"set size 0", run(setProperty(box, REG_SZ, "FullName", "A", 0)), false, kInvalid},
        {"set no data", run(setProperty(box, REG_SZ, "FullName", nullptr, 2)), false, kInvalid},
        {"set no mailbox", run(setProperty(nullptr, REG_SZ, "FullName", "A", 2)), false, kInvalid},
        {"auto Postmaster", run(autoCreate(nullptr, "Postmaster", "")), true, 0},
        {"auto postmaster null domain", run(autoCreate(nullptr, "postmaster", nullptr)), true, 0},
        {"auto named domain", run(autoCreate(nullptr, "postmaster", "example.org")), false,
         kUnsupported},
        {"auto other name", run(autoCreate(nullptr, "bob", "")), false, kUnsupported},
        {"auto no name", run(autoCreate(nullptr, nullptr, "")), false, kInvalid},
        {"get password no buffer", run(get_(box, nullptr, 10)), false, kInvalid},
        {"get password size 0", run(get_(box, buffer, 0)), false, kInvalid},
        {"set password null", run(set_(box, nullptr)), false, kInvalid},
        {"valid no mailbox", run(valid_(nullptr, "x")), false, kInvalid},
        {"valid too long", run(valid_(box, std::string(253, 'a').c_str())), false, kInvalid},
        {"change no new", run(change_(box, "x", nullptr)), false, kInvalid},
    };
    for (const Expect& c : cases) {
        EXPECT_EQ(c.Ok, c.Got.Result != 0) << c.What;
        if (!c.Ok) {
            EXPECT_EQ(c.Error, c.Got.Error) << c.What;
        }
    }
    // A name and domain longer than the object holds are cut, not overrun.
    PluginMailbox* longOne =
        open_(nullptr, std::string(300, 'n').c_str(), key_, std::string(900, 'd').c_str());
    // The domain field has 513 bytes, so of the 900 characters the first 512 are kept and a NUL
    // follows. The name is cut to its own field in the same way.
    ASSERT_NE(nullptr, longOne);
    // This second mailbox shares key_ with the one from openAlice(). Closing it frees the object
    // but leaves the key open, so TearDown can still close the first mailbox and then the key.
    EXPECT_TRUE(close_(longOne));
}

TEST_F(Cofferplug0, NewMailboxHasTheEmptyPasswordWhichNeverValidates) {
    ASSERT_TRUE(create_(nullptr, "alice", key_, FALSE, "example.org")) << GetLastError();
    LONG rc = 0;
    // Only the result code matters here: creation must have written the value, whatever its text.
    value("Password", &rc);
    EXPECT_EQ(ERROR_SUCCESS, rc);
    // The reversible form of the empty password is a text of its own and not an empty value.
    EXPECT_EQ('0', value("Password1")[0]);
    openAlice();
    // The empty password is refused even though it is the one stored, because validPassword turns
    // down an empty offer before it compares anything.
    EXPECT_EQ(kWrong, check(""));
    EXPECT_EQ(kWrong, check("anything"));
    // Filled beforehand so that the empty text checked below must have been written by the entry.
    char buffer[8] = "junk";
    ASSERT_TRUE(get_(mailbox_, buffer, sizeof buffer));
    EXPECT_STREQ("", buffer);
}

TEST_F(Cofferplug0, StoredFormsHideThePasswordAndCheckIt) {
    openAlice();
    ASSERT_TRUE(set_(mailbox_, "S3cret")) << GetLastError();
    std::string oneWay = value("Password");
    std::string reversible = value("Password1");
    EXPECT_EQ(std::string::npos, oneWay.find("S3cret"));
    EXPECT_EQ(std::string::npos, reversible.find("S3cret"));
    EXPECT_LE(oneWay.size(), 128u);
    EXPECT_EQ(0u, check("S3cret"));
    // Differs from the stored password only in the case of its first letter.
    EXPECT_EQ(kWrong, check("s3cret"));
    EXPECT_EQ(kWrong, check(""));

    // Seven bytes are an exact fit, six characters and the NUL. Offering six, as the call further
    // down does, must fail with ERROR_MORE_DATA instead of cutting the password short.
    char buffer[7] = "";
    ASSERT_TRUE(get_(mailbox_, buffer, sizeof buffer));
    EXPECT_STREQ("S3cret", buffer);
    EXPECT_FALSE(get_(mailbox_, buffer, 6));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());

    // Salted: the same password stores differently each time.
    ASSERT_TRUE(set_(mailbox_, "S3cret"));
    EXPECT_NE(oneWay, value("Password"));
    EXPECT_NE(reversible, value("Password1"));

    // The old password is checked before anything is written, and its error is passed on. A failed
    // change therefore leaves both stored forms as they were, which the next check confirms.
    EXPECT_FALSE(change_(mailbox_, "wrong", "N3w"));
    EXPECT_EQ(kWrong, GetLastError());
    EXPECT_EQ(0u, check("S3cret"));
    ASSERT_TRUE(change_(mailbox_, "S3cret", "N3w"));
    EXPECT_EQ(0u, check("N3w"));
    EXPECT_EQ(kWrong, check("S3cret"));

    // A 64-character password round-trips.
    std::string longest(64, 'z');
    ASSERT_TRUE(set_(mailbox_, longest.c_str())) << GetLastError();
    char big[80] = "";
    ASSERT_TRUE(get_(mailbox_, big, sizeof big));
    EXPECT_EQ(longest, big);
    EXPECT_EQ(0u, check(longest.c_str()));
}

TEST_F(Cofferplug0, MissingOrBrokenStoredFormsFail) {
    openAlice();
    // No mailbox was created under this key, so the "Password" value is missing. The registry's
    // own error comes through and is not turned into a wrong password.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), check("x"));
    char buffer[16];
    EXPECT_FALSE(get_(mailbox_, buffer, sizeof buffer));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    const char notAForm[] = "plain";
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueEx(key_, "Password1", 0, REG_SZ, reinterpret_cast<const BYTE*>(notAForm),
                            sizeof notAForm));
    // "plain" would easily fit the 16 bytes. ERROR_MORE_DATA from this entry can therefore also
    // mean a stored text that is no reversible form, and a larger buffer would not help.
    EXPECT_FALSE(get_(mailbox_, buffer, sizeof buffer));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    // A one-way value that is no stored form (plain text included) matches nothing.
    for (const char* stored : {"plain", "x", "$argon2id$broken"}) {
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueEx(key_, "Password", 0, REG_SZ, reinterpret_cast<const BYTE*>(stored),
                                static_cast<DWORD>(std::strlen(stored) + 1)));
        // Offering the stored text itself shows that it is never compared as plain text. Unlike a
        // missing value, a malformed one answers as a wrong password, because validPassword maps
        // the verifier's format error to that code.
        EXPECT_EQ(kWrong, check(stored)) << stored;
        EXPECT_EQ(kWrong, check("other")) << stored;
    }
}

// Through the manager, with the registry store installed alone.
class RegistryStore : public ::testing::Test {
  protected:
    // The root, the plug-in folder and the two keys are all in place before the manager opens.
    void SetUp() override {
        root_ = std::make_unique<mvtest::TempRoot>();
        folder_ = std::make_unique<mvtest::PluginFolder>(std::vector<std::string>{"Cofferplug0"});
        for (const char* path : {MV_PRODUCT_KEY, MV_SERVICES_KEY "\\Outbearer"})
            mvtest::createKey(path);
        server_ = manager_.open();
        ASSERT_NE(nullptr, server_) << GetLastError();
    }
    // Undoes SetUp from the top down: the manager lets go of its server first, then the hives are
    // closed, and only then do the folder and the root disappear.
    void TearDown() override {
        manager_.close();
        MvRegCloseHives();
        folder_.reset();
        root_.reset();
    }
    std::unique_ptr<mvtest::TempRoot> root_;
    std::unique_ptr<mvtest::PluginFolder> folder_;
    mvtest::MailboxManager manager_;
    // Belongs to manager_, whose close() in TearDown ends it; tests must not close it themselves.
    ServerHandle* server_ = nullptr;
};

TEST_F(RegistryStore, AliceGetsAPasswordThatOnlySheKnows) {
    ASSERT_TRUE(CreateDomain(server_, "example.org"));
    ASSERT_TRUE(CreateMailbox(server_, "alice", 0, "example.org")) << GetLastError();
    MailboxHandle* alice = OpenMailbox(server_, "alice", "example.org");
    ASSERT_NE(nullptr, alice);
    ASSERT_TRUE(SetMailboxPassword(alice, "S3cret"));
    EXPECT_TRUE(ValidMailboxPassword(alice, "S3cret"));
    // One password with the wrong case and one empty: the manager must hand on the store's
    // wrong-password error for both.
    for (const char* wrong : {"s3cret", ""}) {
        EXPECT_FALSE(ValidMailboxPassword(alice, wrong)) << wrong;
        EXPECT_EQ(kWrong, GetLastError()) << wrong;
    }
    char buffer[65] = "";
    ASSERT_TRUE(GetMailboxPassword(alice, buffer, sizeof buffer));
    EXPECT_STREQ("S3cret", buffer);
    ASSERT_TRUE(CloseMailbox(alice));

    // The hive holds both forms, neither in the clear.
    HKEY key = nullptr;
    // Reads the hive directly, past the manager. A mailbox of a named domain has its key below
    // that domain's MailUsers key, and this is the key the store writes its two values into.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE,
                                          MV_PRODUCT_KEY "\\Domains\\example.org\\MailUsers\\alice",
                                          0, KEY_READ, &key));
    for (const char* name : {"Password", "Password1"}) {
        char data[512] = "";
        // Leaves the last zero byte untouched, so strlen and strstr below find an end.
        DWORD size = sizeof data - 1;
        ASSERT_EQ(ERROR_SUCCESS, RegQueryValueEx(key, name, nullptr, nullptr,
                                                 reinterpret_cast<BYTE*>(data), &size));
        // Without this, an empty value would pass the search for the clear password below.
        EXPECT_GT(std::strlen(data), 0u) << name;
        EXPECT_EQ(nullptr, std::strstr(data, "S3cret")) << name;
    }
    RegCloseKey(key);
}

TEST_F(RegistryStore, PostmasterMadeOnFirstUseCannotLogInWithoutAPassword) {
    // Starts at -1 so that the 0 expected below shows the call filled it in.
    LONG number = -1;
    // The null domain is the default one, the single case in which the store's autoCreate agrees
    // to make a postmaster.
    MailboxHandle* postmaster = CreateOpenMailbox(server_, "postmaster", nullptr, &number);
    ASSERT_NE(nullptr, postmaster) << GetLastError();
    EXPECT_EQ(0, number);
    // The new mailbox holds the empty password, yet offering exactly that is refused as wrong.
    EXPECT_FALSE(ValidMailboxPassword(postmaster, ""));
    EXPECT_EQ(kWrong, GetLastError());
    // Once a password is set the same open handle validates it, so the refusal above came from the
    // empty password and not from the mailbox.
    ASSERT_TRUE(SetMailboxPassword(postmaster, "Adm1n"));
    EXPECT_TRUE(ValidMailboxPassword(postmaster, "Adm1n"));
    CloseMailbox(postmaster);
}

} // namespace
