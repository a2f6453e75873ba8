// A root, run folder or hive that another user could plant is refused; a user
// with no root folder gets a clear error, never a shared folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/registry.h"
#include "platform/root.h"
#include "testkit/testkit.h"

namespace {

// Makes path look planted: another user's when this process may give it
// away (root), else writable by its group.
void plant(const std::string& path) {
    if (geteuid() == 0)
        ASSERT_EQ(chown(path.c_str(), 12345, 12345), 0);
    else
        ASSERT_EQ(chmod(path.c_str(), 0770), 0);
}

bool hiveOpens() {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Probe", 0, nullptr, 0, KEY_ALL_ACCESS,
                             nullptr, &key, nullptr);
    if (rc == ERROR_SUCCESS)
        RegCloseKey(key);
    SetLastError(static_cast<DWORD>(rc));
    return rc == ERROR_SUCCESS;
}

} // namespace

TEST(Root, APlantableRootIsRefused) {
    struct Case {
        const char* name;
        mode_t mode; // 0: planted by plant()
    } cases[] = {{"another user's or its group's", 0}, {"writable by all", 0777}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mvtest::TempRoot root;
        if (c.mode == 0)
            plant(root.path());
        else
            ASSERT_EQ(chmod(root.path().c_str(), c.mode), 0);
        EXPECT_FALSE(MvCheckRoot());
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(MvGetRunDir(), nullptr);
        EXPECT_FALSE(hiveOpens());
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        MvRegCloseHives();
    }
    // The same root made private again works.
    mvtest::TempRoot root;
    EXPECT_TRUE(MvCheckRoot());
    EXPECT_TRUE(hiveOpens()) << GetLastError();
    MvRegCloseHives();
}

TEST(Root, APlantedRunFolderIsRefused) {
    mvtest::TempRoot root;
    std::string run = root.path() + "/run";
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    plant(run);
    EXPECT_EQ(MvGetRunDir(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(Root, NoRootFolderIsAClearError) {
    // A user without MERVANE_ROOT, XDG_DATA_HOME and HOME: a child process,
    // which as root first becomes an ordinary user.
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], 2);
        clearenv();
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        // Not TempRoot's root: the child asks a fresh question.
        std::string root = MvGetRoot();
        bool refused = MvGetRunDir() == nullptr && GetLastError() == ERROR_PATH_NOT_FOUND;
        _exit(refused ? 0 : 1);
    }
    close(err[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(text.find("no root folder: set MERVANE_ROOT, XDG_DATA_HOME or HOME"),
              std::string::npos)
        << text;
}
