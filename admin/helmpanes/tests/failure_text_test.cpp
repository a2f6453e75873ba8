// Error-box texts, server strings and captions, without a display.
#include "admin/helmpanes/model/failure_text.h"

#include <gtest/gtest.h>

#include "basekit.h"
#include "cofferhub.h"
#include "testkit/testkit.h"

namespace {

// Compares the wording of failure texts with fixed expectations, then checks two strings read
// through a server handle. The code cases need no server, but they go through the manager's error
// string, which is shared state that the test sets before reading the description. The fixture's
// tests run over a seeded temporary root and hold one open handle from SetUp to TearDown.
TEST(FailureText, CodesAndWhatTheyMean) {
    EXPECT_EQ(helmpanes::FailureText(5, "Could not save."),
              "Could not save.\nError: 5\nAccess is denied.\n");
    std::string limit = helmpanes::FailureText(MailboxLimitReached, "Could not create.");
    EXPECT_EQ(limit.rfind("Could not create.\nError: 0xE0100001\nNo further mailbox", 0), 0u)
        << limit;
    EXPECT_EQ(helmpanes::FailureText(0, "P"), "P\nError: 0\n\n");
    // 65536 is printed as eight hex digits, where 5 and 0 above are decimal. Without a description
    // the text still ends in an empty line.
    EXPECT_EQ(helmpanes::FailureText(0x10000, "P"), "P\nError: 0x00010000\n\n");
    // A manager code with a text: the manager's line, then its own words.
    SetMailboxManagerErrorString("the database is gone");
    EXPECT_EQ(helmpanes::FailureDescription(0xE110FFFF),
              "Mailbox manager error\nthe database is gone");
    SetMailboxManagerErrorString("");
    EXPECT_EQ(helmpanes::FailureDescription(0xE110FFFF), "Mailbox manager error");
    EXPECT_EQ(helmpanes::FailureDescription(0xE0000007), "");
}

class ServerText : public ::testing::Test {
  protected:
    void SetUp() override {
        mvtest::seedServer({"Outbearer", "Intakegate"});
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(server_, nullptr) << GetLastError();
    }
    // Runs before root_ is destroyed, so the handle is closed while its root still exists.
    void TearDown() override { CloseMailServer(server_); }
    mvtest::TempRoot root_;
    ServerHandle* server_ = nullptr;
};

TEST_F(ServerText, CaptionTakesTheComputerNameWithoutBackslashes) {
    char unc[258] = {};
    // One less than the zeroed buffer, so a terminator remains even if all 257 bytes are filled.
    DWORD length = 257;
    ASSERT_TRUE(GetUncComputerName(unc, &length));
    std::optional<std::string> caption = helmpanes::CaptionWithMachineName("Quotas on %1", server_);
    ASSERT_TRUE(caption.has_value());
    // Adding 2 steps over the two leading backslashes.
    EXPECT_EQ(*caption, std::string("Quotas on ") + (unc + 2));
}

TEST_F(ServerText, ServerStringIsReadAgainWhenLongerThanTheFirstBuffer) {
    std::string longName(600, 'h');
    mvtest::setString(mvtest::productKey(), "DefaultDomainName", longName);
    std::optional<std::string> text =
        helmpanes::ReadServerString(server_, nullptr, "DefaultDomainName", 16);
    ASSERT_TRUE(text.has_value()) << GetLastError();
    EXPECT_EQ(*text, longName);
}

} // namespace
