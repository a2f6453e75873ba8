// The gallery on a fresh root, with every plug-in installed, writes one
// picture per dialog and page, the stores' and every mail-list sheet's too
// (a database list's members from a data source of its scratch copy), and
// leaves the root it is pointed at as it was, saying how many pictures it
// wrote and where. An option it does not know is refused.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace {

TEST(Gallery, WritesOneNonEmptyPicturePerDialogAndChangesNothing) {
    mvtest::TempRoot root;
    std::string folder = root.path() + "/gallery";
    // Its temporary files (Qt's runtime folder among them) go and leave nothing.
    const std::string tmp = root.path() + "/tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    std::string out, err;
    ASSERT_EQ(
        mvtest::runProgram({"/usr/bin/env", "-u", "MERVANE_PLUGIN_DIR", "-u", "XDG_RUNTIME_DIR",
                            "TMPDIR=" + tmp, mvtest::binDir() + "/helmpanes_gallery", folder},
                           &out, &err),
        0)
        << err;
    for (const char* name : {"CServiceControlDialog",
                             "CServicePortDialog",
                             "CNtMailboxConfigDlg",
                             "CDatabasePluginDlg",
                             "CRadiusConfigDlg",
                             "CAliasesDialog",
                             "CRoutesDialog",
                             "CAgentsDialog",
                             "CDirectoriesDialog",
                             "CMiscDialog",
                             "CQuotasDialog",
                             "CExpiryDialog",
                             "CSecuritySheet",
                             "CMaskListDialog",
                             "CRoutesForDialog",
                             "CDomainSheet",
                             "CServerAccessKeysDialog",
                             "CQuickMailboxDialog",
                             "CAllowedMailboxPropertiesDialog",
                             "CGenericSchemaDlg",
                             "CCreateMailboxesDlg",
                             "CEmeraldSchemaDlg",
                             "CRadiusLogLevelsDlg",
                             "CWorldgroupConfigDlg",
                             "CRosterSheet",
                             "CRosterSheet-CRosterMessagesPage",
                             "CRosterSheet.digest-CRosterDigestPage",
                             "CRosterSheet.plugin3-CRosterMembersPage",
                             "CMailboxSheet",
                             "CDbLogAdvancedDialog"}) {
        struct stat info {};
        std::string file = folder + "/" + name + ".png";
        ASSERT_EQ(stat(file.c_str(), &info), 0) << file;
        EXPECT_GT(info.st_size, 100) << file;
    }
    // Its samples were made in a scratch copy: the root holds only the pictures.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(root.path()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"gallery", "tmp"}));
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "left in the temporary folder";
    // It tells how many pictures and where, and nothing of the offscreen
    // platform's size hints.
    size_t pictures = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        pictures += entry.path().extension() == ".png" ? 1 : 0;
    EXPECT_EQ(out, "helmpanes_gallery: wrote " + std::to_string(pictures) + " pictures to " +
                       folder + "\n");
    EXPECT_EQ(err.find("propagateSizeHints"), std::string::npos) << err;
}

TEST(Gallery, RefusesAnOptionItDoesNotKnow) {
    mvtest::TempRoot root;
    std::string err;
    EXPECT_EQ(
        mvtest::runProgram({mvtest::binDir() + "/helmpanes_gallery", "-version"}, nullptr, &err),
        2);
    EXPECT_NE(err.find("unknown option -version"), std::string::npos) << err;
    struct stat info {};
    EXPECT_NE(stat("-version", &info), 0) << "no folder made";
}

} // namespace
