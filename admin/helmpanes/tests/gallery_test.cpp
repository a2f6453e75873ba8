// The gallery writes one picture per dialog and page, the stores' and the
// mail-list sheet's too, and leaves the root it is pointed at as it was.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace {

TEST(Gallery, WritesOneNonEmptyPicturePerDialogAndChangesNothing) {
    mvtest::TempRoot root;
    mvtest::seedServer({"Outbearer"}, "main.test");
    mvtest::PluginFolder plugins({"Cofferplug0", "Cofferplug1", "Cofferplug1ui", "Cofferplug2",
                                  "Cofferplug2ui", "Cofferplug3", "Cofferplug3ui", "Rosterplug2",
                                  "Rosterplug2ui"});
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
                             "CRosterSheet",
                             "CRosterSheet-CRosterMessagesPage",
                             "CRosterSheet.digest-CRosterDigestPage",
                             "CMailboxSheet",
                             "CDbLogAdvancedDialog"}) {
        struct stat info {};
        std::string file = folder + "/" + name + ".png";
        ASSERT_EQ(stat(file.c_str(), &info), 0) << file;
        EXPECT_GT(info.st_size, 100) << file;
    }
    // Its samples were made in a scratch copy.
    EXPECT_FALSE(mvtest::keyExists(mvtest::productKey("Domains\\gallery.test")));
    EXPECT_EQ(mvtest::readString(mvtest::productKey(), "DefaultDomainName"), "main.test");
    for (const char* folder : {"/MAILBOXES", "/SPOOL"}) {
        struct stat info {};
        EXPECT_NE(stat((root.path() + folder).c_str(), &info), 0) << folder;
    }
}

} // namespace
