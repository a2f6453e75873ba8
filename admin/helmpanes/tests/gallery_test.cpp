// The gallery writes one picture per dialog on a fresh root, the stores' and
// the mail-list sheet's too.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace {

TEST(Gallery, WritesOneNonEmptyPicturePerDialog) {
    mvtest::TempRoot root;
    mvtest::PluginFolder plugins({"Cofferplug1", "Cofferplug1ui", "Cofferplug2", "Cofferplug2ui",
                                  "Cofferplug3", "Cofferplug3ui", "Rosterplug2", "Rosterplug2ui"});
    std::string folder = root.path() + "/gallery";
    std::string out, err;
    ASSERT_EQ(mvtest::runProgram({mvtest::binDir() + "/helmpanes_gallery", folder}, &out, &err), 0)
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
                             "CRosterSheet"}) {
        struct stat info {};
        std::string file = folder + "/" + name + ".png";
        ASSERT_EQ(stat(file.c_str(), &info), 0) << file;
        EXPECT_GT(info.st_size, 100) << file;
    }
}

} // namespace
