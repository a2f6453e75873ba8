// The gallery's scratch copy gets the member files of the root's text-file
// lists (they live in the spool, not in the hives it copies), and the root
// is only read.
#include <filesystem>

#include <gtest/gtest.h>

#include "admin/helmpanes/gallery/member_files.h"
#include "platform/root.h"
#include "rosterhub.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;

int countMembers(ServerHandle* server, const char* name) {
    MailingListHandle* list = OpenMailingList(server, name, nullptr);
    if (list == nullptr)
        return -1;
    int count = 0;
    char member[600];
    DWORD length = sizeof member;
    if (StartMailingListMemberEnumeration(list)) {
        while (FindNextMailingListMember(list, member, &length)) {
            ++count;
            length = sizeof member;
        }
        CloseMailingListMemberEnumeration(list);
    }
    CloseMailingList(list);
    return count;
}

std::vector<std::string> filesBelow(const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files.push_back(entry.path().lexically_relative(folder).string());
    return files;
}

TEST(GalleryMemberFiles, TextFileListsShowTheRootsMembersInTheCopy) {
    mvtest::TempRoot copy; // the current root stands for the scratch copy
    mvtest::PluginFolder plugins({"Rosterplug1", "Rosterplug2"});
    mvtest::seedServer({"Outbearer\\Parameters"}, "main.test");
    ServerHandle* server = OpenMailServer(nullptr);
    ASSERT_NE(server, nullptr);
    ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
    ASSERT_TRUE(InitMailingListManager(&block));
    for (const char* name : {"sales", "quiet"})
        ASSERT_TRUE(CreateMailingList(server, name, 2, nullptr)) << name;
    ASSERT_TRUE(CreateMailingList(server, "group", 1, nullptr));
    // Where the root keeps the sales list's members: the same place below it.
    MailingListHandle* sales = OpenMailingList(server, "sales", nullptr);
    ASSERT_NE(sales, nullptr);
    char dir[4096] = {};
    DWORD size = sizeof dir;
    ASSERT_TRUE(GetMailingListProperty(sales, "RequestDir", dir, &size, nullptr));
    CloseMailingList(sales);
    const std::string copyRoot = MvGetRoot();
    ASSERT_EQ(std::string(dir).rfind(copyRoot + "/", 0), 0u) << dir;
    const std::string root = mvtest::makeTempDir();
    const std::string own = root + std::string(dir).substr(copyRoot.size());
    fs::create_directories(own);
    mvtest::writeFile(own + "/sales.txt",
                      "ann@example.org\r\nbob@example.org (Bob)\r\ncid@example.org\r\n");
    const std::vector<std::string> before = filesBelow(root);

    EXPECT_EQ(gallery::CopyListMemberFiles(server, root, copyRoot), 1);
    EXPECT_EQ(countMembers(server, "sales"), 3);
    EXPECT_EQ(countMembers(server, "quiet"), 0) << "no member file in the root";
    EXPECT_EQ(filesBelow(root), before) << "the root is only read";
    // Again: the copy is as the root, nothing doubled.
    EXPECT_EQ(gallery::CopyListMemberFiles(server, root, copyRoot), 1);
    EXPECT_EQ(countMembers(server, "sales"), 3);

    TermMailingListManager();
    CloseMailServer(server);
    mvtest::removeTree(root);
}

} // namespace
