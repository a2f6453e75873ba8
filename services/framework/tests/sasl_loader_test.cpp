// The SASL plug-in list: built-in table, the service's overrides, lookup,
// enumeration and unloading, with the real plug-ins and test-only ones.
#include "services/framework/sasl_loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "helmhub.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "testkit/testkit.h"

namespace {

// Runs the plug-in loader against a temporary root and a temporary plug-in folder, so a test
// decides which plug-ins are installed and what the service's registry key overrides. Tests of the
// whole list call install, then configure where an override is wanted, then load, and read the
// result back by enumeration, lookup, the error logs and the notes the test plug-in leaves. The
// loaded list belongs to the process rather than to a server handle, so it must be emptied between
// tests, while folder and root still exist.
constexpr const char* kAuthentication = MV_SERVICES_KEY "\\Intakegate\\Parameters\\Authentication";

class SaslLoader : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::make_unique<mvtest::TempRoot>();
        for (const char* path : {MV_PRODUCT_KEY, MV_SERVICES_KEY "\\Outbearer\\Parameters",
                                 MV_SERVICES_KEY "\\Intakegate\\Parameters"})
            mvtest::createKey(path);
    }
    void TearDown() override {
        // Unloading comes first because the test plug-in's AuthPluginTerm still writes its note
        // below the root.
        UnloadAuthPlugins();
        if (server_ != nullptr)
            CloseMailServer(server_);
        MvRegCloseHives();
        folder_.reset();
        root_.reset();
    }

    void install(const std::vector<std::string>& plugins) {
        folder_ = std::make_unique<mvtest::PluginFolder>(plugins);
    }
    // An "Authentication" subkey for the mechanism, with DllName when given.
    static void configure(const std::string& mechanism, const char* dllName) {
        std::string path = std::string(kAuthentication) + "\\" + mechanism;
        // The subkey is made even without a DllName, because such a subkey has a meaning of its
        // own: it takes a built-in mechanism off the list.
        mvtest::createKey(path);
        if (dllName != nullptr)
            mvtest::setString(path, "DllName", dllName);
    }
    // Opens the server with error logging on and loads the plug-ins for SMTP.
    void load() {
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(nullptr, server_) << GetLastError();
        // Logging is set up before the plug-ins load, as the failures the tests look for are
        // logged during LoadAuthPlugins.
        DWORD destinations = 1;
        ASSERT_TRUE(SetMailServerLoggingProperty(server_, REG_DWORD, "ErrorGeneral", &destinations,
                                                 sizeof destinations));
        IndicateNewMailServerLoggingProperties(server_);
        // Intakegate is the service whose Authentication key configure fills; smtp is passed on to
        // AuthPluginInit.
        ASSERT_TRUE(LoadAuthPlugins(server_, "Intakegate", "smtp"));
    }
    static std::vector<std::string> mechanisms() {
        std::vector<std::string> names;
        AuthPluginEntry* cursor = nullptr;
        char name[AUTH_MECHANISM_MAX + 1];
        DWORD size = sizeof name;
        while (EnumAuthMechanisms(&cursor, name, &size)) {
            names.push_back(name);
            // The call leaves the name's length in size, so the full capacity is restored each
            // turn: after LOGIN it holds 6, too little for the 9 bytes of CRAM-MD5, and the walk
            // would stop with ERROR_MORE_DATA.
            size = sizeof name;
        }
        EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_FILES), GetLastError());
        EXPECT_EQ(nullptr, cursor);
        return names;
    }
    std::string errorLogs() const {
        return mvtest::readFilesStartingWith(root_->path() + "/LOGS", "ERR");
    }
    // Empty when no Sasltest build got through AuthPluginInit, since a refused version returns
    // before the note.
    std::string pluginNotes() const { return mvtest::readFile(root_->path() + "/sasltest.log"); }

    std::unique_ptr<mvtest::TempRoot> root_;
    std::unique_ptr<mvtest::PluginFolder> folder_;
    ServerHandle* server_ = nullptr;
};

using Names = std::vector<std::string>;

TEST_F(SaslLoader, BuiltInTableLoadsWhatIsInstalledNewestFirst) {
    install({"cram", "Passwright"});
    load();
    EXPECT_EQ((Names{"LOGIN", "CRAM-MD5"}), mechanisms());
    // Lookup ignores case, while the entry keeps the table's spelling.
    AuthPluginEntry* cram = FindAuthPlugin("cram-md5");
    ASSERT_NE(nullptr, cram);
    EXPECT_STREQ("CRAM-MD5", cram->Mechanism);
    EXPECT_STREQ("cram.so", cram->DllPath);
    // AuthPluginInit returns 0 for failure, so a listed plug-in has a non-zero context.
    EXPECT_NE(0u, cram->Context);
    EXPECT_EQ(nullptr, FindAuthPlugin("NTLM"));
    // Once per process: a second call loads nothing more.
    ASSERT_TRUE(LoadAuthPlugins(server_, "Intakegate", "smtp"));
    EXPECT_EQ((Names{"LOGIN", "CRAM-MD5"}), mechanisms());
    // After unloading, the list is empty until loaded again.
    UnloadAuthPlugins();
    EXPECT_EQ(Names{}, mechanisms());
    ASSERT_TRUE(LoadAuthPlugins(server_, "Intakegate", "smtp"));
    EXPECT_EQ((Names{"LOGIN", "CRAM-MD5"}), mechanisms());
}

TEST_F(SaslLoader, EnumerationReportsTheSizeNeededAndMovesOn) {
    install({"cram", "Passwright"});
    load();
    AuthPluginEntry* cursor = nullptr;
    char name[16];
    DWORD size = sizeof name;
    ASSERT_TRUE(EnumAuthMechanisms(&cursor, name, &size));
    EXPECT_STREQ("LOGIN", name);
    // The size counts the terminator: five letters of LOGIN and one more.
    EXPECT_EQ(6u, size);
    size = 4;
    SetLastError(0);
    EXPECT_FALSE(EnumAuthMechanisms(&cursor, name, &size));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(9u, size);
    // A name that did not fit is still passed over: the cursor has moved beyond CRAM-MD5, so the
    // next call reports the end rather than offering that name again.
    EXPECT_NE(nullptr, cursor);
    size = sizeof name;
    EXPECT_FALSE(EnumAuthMechanisms(&cursor, name, &size));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_FILES), GetLastError());
    EXPECT_EQ(nullptr, cursor);
}

TEST_F(SaslLoader, ServiceOverridesReplaceRemoveOrFailLoudly) {
    // An override that fails does not fall back on the built-in plug-in: LOGIN with Missing.so
    // leaves CRAM-MD5 alone in the list. A failing PLAIN costs neither built-in entry.
    struct Case {
        const char* Mechanism;
        const char* DllName; // nullptr: the subkey without DllName
        Names Listed;
        const char* Logged; // text expected in the error log, or nullptr
    } cases[] = {
        {"LOGIN", "Sasltest.so", {"LOGIN", "CRAM-MD5"}, nullptr},
        {"LOGIN", nullptr, {"CRAM-MD5"}, nullptr},
        {"LOGIN", "Missing.so", {"CRAM-MD5"}, "Missing.so could not be loaded: error 126"},
        {"PLAIN",
         "SasltestNoIdentifier.so",
         {"LOGIN", "CRAM-MD5"},
         "SasltestNoIdentifier.so could not be loaded: error 127"},
        {"PLAIN",
         "SasltestOldVersion.so",
         {"LOGIN", "CRAM-MD5"},
         "SasltestOldVersion.so could not be loaded: error 1306"},
        // Only plain file names of the plug-in folder are loaded.
        {"PLAIN", "../Sasltest.so", {"LOGIN", "CRAM-MD5"}, "../Sasltest.so could not be loaded"},
        {"PLAIN", "/tmp/Sasltest.so", {"LOGIN", "CRAM-MD5"}, "/tmp/Sasltest.so could not be"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Mechanism) + " " + (c.DllName ? c.DllName : "(none)"));
        // GoogleTest sets the fixture up once per test, so each case renews it by hand; a list
        // left loaded would make the next LoadAuthPlugins do nothing.
        TearDown();
        SetUp();
        install({"cram", "Passwright", "Sasltest", "SasltestNoIdentifier", "SasltestOldVersion"});
        configure(c.Mechanism, c.DllName);
        load();
        EXPECT_EQ(c.Listed, mechanisms());
        std::string logs = errorLogs();
        if (c.Logged != nullptr)
            EXPECT_NE(std::string::npos, logs.find(c.Logged)) << logs;
        else
            EXPECT_EQ("", logs);
    }
    // The replacement is the test plug-in, initialised for its mechanism and protocol.
    TearDown();
    SetUp();
    install({"cram", "Passwright", "Sasltest"});
    configure("LOGIN", "Sasltest.so");
    load();
    AuthPluginEntry* login = FindAuthPlugin("LOGIN");
    ASSERT_NE(nullptr, login);
    EXPECT_STREQ("Sasltest.so", login->DllPath);
    EXPECT_EQ(7u, login->Context);
    // The term note is written during unloading, so the notes are read after it.
    UnloadAuthPlugins();
    EXPECT_EQ("init LOGIN smtp\nterm LOGIN 7\n", pluginNotes());
}

TEST_F(SaslLoader, LoadAndUnloadOnePlugin) {
    install({"cram", "Sasltest", "SasltestNoIdentifier", "SasltestOldVersion"});
    struct Case {
        const char* DllName;
        DWORD Error;
    } cases[] = {
        {"Passwright.so", ERROR_MOD_NOT_FOUND}, // not installed here
        {"SasltestNoIdentifier.so", ERROR_PROC_NOT_FOUND},
        {"SasltestOldVersion.so", ERROR_REVISION_MISMATCH},
        {"", ERROR_INVALID_PARAMETER},
        {"sub/Sasltest.so", ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Cleared so that an error left by the previous case cannot satisfy the check.
        SetLastError(0);
        EXPECT_FALSE(LoadAuthPlugin("X-TEST", c.DllName, "imap")) << c.DllName;
        EXPECT_EQ(c.Error, GetLastError()) << c.DllName;
    }
    EXPECT_EQ(Names{}, mechanisms());
    // A plug-in that never initialised is never terminated.
    EXPECT_EQ("", pluginNotes());

    ASSERT_TRUE(LoadAuthPlugin("X-ONE", "Sasltest.so", "imap"));
    ASSERT_TRUE(LoadAuthPlugin("X-TWO", "cram.so", "imap"));
    EXPECT_EQ((Names{"X-TWO", "X-ONE"}), mechanisms());
    UnloadAuthPlugin("x-one");
    EXPECT_EQ(Names{"X-TWO"}, mechanisms());
    UnloadAuthPlugin("X-ONE"); // gone already: nothing happens
    // The second unload of X-ONE added no second term line, and cram.so does not write to this
    // log.
    EXPECT_EQ("init X-ONE imap\nterm X-ONE 7\n", pluginNotes());
}

} // namespace
