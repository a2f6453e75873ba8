// Spool folder preparation: created with its parents, existing kept, and a
// path that cannot be a folder refused and logged.
#include "services/framework/spool_directory.h"

#include "services/framework/service_config.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace {

// Exercises spool folder creation against a real server handle opened on a temporary root. Each
// test stores a spool path through setSpool, which also reloads the server's paths, then calls
// CreateSpoolDirectory and checks the disk or the error log. SetUp must succeed first, since the
// tests share its handle.
class SpoolDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        mvtest::seedServer();
        server = OpenMailServer(nullptr);
        ASSERT_NE(server, nullptr) << GetLastError();
        DWORD one = 1;
        // Stored before the server is told of new logging properties; the failure test reads the
        // resulting ERR log.
        ASSERT_TRUE(SetMailServerLoggingProperty(server, REG_DWORD, "ErrorGeneral", &one, 4));
        IndicateNewMailServerLoggingProperties(server);
    }
    void TearDown() override { CloseMailServer(server); }
    void setSpool(const std::string& path) {
        // The size counts the terminating NUL: "/a/b" is passed as 5 bytes.
        ASSERT_TRUE(SetMailServerProperty(server, nullptr, REG_SZ, "MailSpoolDir", path.c_str(),
                                          static_cast<DWORD>(path.size() + 1)));
        LoadSpoolPaths(server);
    }
    // stat follows links, so a link to a folder counts; a missing path gives false.
    static bool isDirectory(const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    // Built before SetUp and destroyed after TearDown, so the root outlives the open server.
    mvtest::TempRoot root;
    ServerHandle* server = nullptr;
};

TEST_F(SpoolDirectory, CreatesMissingParentsAndKeepsAnExistingFolder) {
    std::string spool = root.path() + "/a/b/SPOOL";
    setSpool(spool);
    EXPECT_TRUE(CreateSpoolDirectory(server));
    EXPECT_TRUE(isDirectory(spool));
    // A marker that would vanish if the second call recreated the folder.
    mvtest::writeFile(spool + "/keep", "x");
    EXPECT_TRUE(CreateSpoolDirectory(server));
    EXPECT_EQ(mvtest::readFile(spool + "/keep"), "x");
    EXPECT_TRUE(PrepareSpoolFolder(server, (spool + "/incoming").c_str()));
    EXPECT_TRUE(isDirectory(spool + "/incoming"));
}

TEST_F(SpoolDirectory, AFolderBelowARegularFileFailsAndIsLogged) {
    // A regular file as parent makes the path impossible to create, whatever the user's
    // permissions.
    mvtest::writeFile(root.path() + "/plain", "not a folder");
    std::string spool = root.path() + "/plain/SPOOL";
    setSpool(spool);
    EXPECT_FALSE(CreateSpoolDirectory(server));
    EXPECT_NE(GetLastError(), 0u);
    std::string logs = mvtest::readFilesStartingWith(root.path() + "/LOGS", "ERR");
    EXPECT_NE(logs.find("Could not create directory " + spool), std::string::npos) << logs;
    EXPECT_FALSE(PrepareSpoolFolder(server, ""));
}

} // namespace
