// The dial-up dialog's model without a display: the spin step, the schedule
// lists, the phonebook folder and the status line.
#include "admin/helmpanes/model/dialup_schedule.h"

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace {

using helmpanes::ScheduleTime;

// Feeds fixed inputs to the dial-up model's plain functions and compares the texts, lists and
// flags they return. Most checks run down a table of cases; the phonebook and peer-file tests work
// in a temporary folder that they remove at the end. The status test passes its own clock time in,
// so its expected texts can be computed beforehand. Where a call should fail, GetLastError is read
// straight after it, before another call can change the code.
TEST(TimeField, SpinStepsCarryAndWrap) {
    const struct {
        int position, delta, expected;
    } cases[] = {
        {0, -5, 2355},  {2355, 5, 0},    {955, 15, 1010}, {1000, -15, 945},
        {2330, 60, 30}, {30, -60, 2330}, {1259, 5, 1304}, {0, -60, 2300},
    };
    // Positions are hours and minutes written as one number, not a count of minutes: 955 plus 15
    // is 1010, and 1259 plus 5 is 1304. Steps across midnight wrap, so 0 minus 5 gives 2355 and
    // 2330 plus 60 gives 30.
    for (const auto& c : cases)
        EXPECT_EQ(helmpanes::SpinStep(c.position, c.delta), c.expected)
            << c.position << " by " << c.delta;
    EXPECT_EQ(helmpanes::TimeFieldText(0), "0000");
    EXPECT_EQ(helmpanes::TimeFieldText(-5), "0000");
    // Text is clamped where the spin step wraps: minutes above 59 become 59, and values past the
    // day's end become 2359.
    EXPECT_EQ(helmpanes::TimeFieldText(2399), "2359");
    EXPECT_EQ(helmpanes::TimeFieldText(999999), "2359");
}

TEST(ScheduleText, TimesSortedByTextWithUnconditionalMarks) {
    std::vector<ScheduleTime> times =
        helmpanes::ScheduleTimesFromText("2000,0800u, 1200U;0400,12345678901x");
    // Commas, semicolons and spaces all separate, and u or U marks a time unconditional. The
    // overlong entry is cut to nine characters, and because sorting is by text it lands between
    // 1200 and 2000.
    EXPECT_EQ(times, (std::vector<ScheduleTime>{{"0400", false},
                                                {"0800", true},
                                                {"1200", true},
                                                {"123456789", false},
                                                {"2000", false}}));
    // Writing back uses commas without spaces and a small u, so text already in that form and
    // order survives the round trip.
    EXPECT_EQ(
        helmpanes::ScheduleTextFromTimes(helmpanes::ScheduleTimesFromText("0000,0400,0800u,1200u")),
        "0000,0400,0800u,1200u");
}

TEST(Phonebook, EntriesOfThePeersFolderSorted) {
    std::string folder = mvtest::makeTempDir();
    for (const char* name : {"provider", "backup", ".hidden"})
        mvtest::writeFile(folder + "/" + name, "noauth\n");
    EXPECT_EQ(helmpanes::ListPhonebookEntries(folder),
              (std::vector<std::string>{"backup", "provider"}));
    // A missing folder gives an empty list, the same answer as a folder without entries.
    EXPECT_TRUE(helmpanes::ListPhonebookEntries(folder + "/missing").empty());
    mvtest::removeTree(folder);
}

TEST(DialupStatus, LineAndButtonsFollowTheAgentsState) {
    // A fixed local noon, so that "today" and "tomorrow" do not depend on the run's hour.
    struct tm noon {};
    // struct tm counts years from 1900 and months from 0.
    noon.tm_year = 126;
    noon.tm_mon = 11;
    noon.tm_mday = 13;
    noon.tm_hour = 12;
    // Minus one lets mktime work out daylight saving time; a wrong fixed value could move noon by
    // an hour.
    noon.tm_isdst = -1;
    const time_t now = mktime(&noon);
    // Builds the expected time with strftime, so the locale's own time and date forms are used.
    // From noon, 11.5 hours ahead is 23:30 today, 13 hours is 01:00 tomorrow, and three days needs
    // the date.
    auto expectedTime = [&](long seconds, const char* format) {
        time_t when = now + seconds;
        struct tm at {};
        localtime_r(&when, &at);
        char text[65];
        strftime(text, sizeof text, format, &at);
        return std::string(text);
    };
    // Dialling is possible in state 1 and hanging up in state 3, but only while the agent runs and
    // no request is pending. A last field of 1 or 2 is such a request: it adds its note to the
    // text and turns both buttons off.
    const struct {
        DialupStatusInfo info;
        bool running;
        std::string text;
        bool canDial, canHangUp;
    } cases[] = {
        {{1, 11 * 3600 + 1800, FALSE, 0},
         true,
         "Next dialup: " + expectedTime(11 * 3600 + 1800, "%X today"),
         true,
         false},
        {{1, 13 * 3600, TRUE, 1},
         true,
         "Next dialup: " + expectedTime(13 * 3600, "%X tomorrow") +
             " (unconditional) (Immediate dialup requested)",
         false,
         false},
        {{1, 3 * 86400, FALSE, 0},
         true,
         "Next dialup: " + expectedTime(3 * 86400, "%X on %x"),
         true,
         false},
        {{1, DIALUP_NONE_SCHEDULED, FALSE, 0}, false, "Next dialup: Unknown", false, false},
        {{3, 0, FALSE, 0}, true, "Dialup status: Connected", false, true},
        {{3, 0, FALSE, 2},
         true,
         "Dialup status: Connected (Immediate hangup requested)",
         false,
         false},
        {{3, 0, FALSE, 0}, false, "Dialup status: Connected", false, false},
        {{5, 0, FALSE, 0}, true, "Dialup status: Pausing", false, false},
        {{9, 0, FALSE, 0}, true, "Dialup status: Unknown", false, false},
    };
    for (const auto& c : cases) {
        helmpanes::DialupStatusView view = helmpanes::DialupStatusOf(&c.info, c.running, true, now);
        EXPECT_EQ(view.text, c.text);
        EXPECT_EQ(view.canDial, c.canDial) << c.text;
        EXPECT_EQ(view.canHangUp, c.canHangUp) << c.text;
    }
    // Without any status information the line still has a text.
    EXPECT_EQ(helmpanes::DialupStatusOf(nullptr, true, true, now).text, "Dialup status: Unknown");
}

// The editor comes from $VISUAL, $EDITOR or the desktop's opener, its words
// split as a shell splits them with nothing expanded.
TEST(DialupEditor, EditorWordsAreSplitAsAShellWould) {
    using Words = std::vector<std::string>;
    // An empty variable counts as unset, and the first argument wins over the second. An unclosed
    // quote gives no words at all: "'open" does not fall back to nano.
    const struct {
        const char *visual, *editor;
        Words words;
    } cases[] = {
        {nullptr, nullptr, {"xdg-open"}},
        {"", "", {"xdg-open"}},
        {"", "nano", {"nano"}},
        {"code --wait", "nano", {"code", "--wait"}},
        {"  'my editor'  -f ", nullptr, {"my editor", "-f"}},
        {"\"a \\\"b\\\" c\" x\\ y", nullptr, {"a \"b\" c", "x y"}},
        {"$HOME/ed;rm `x`", nullptr, {"$HOME/ed;rm", "`x`"}},
        {"'open", "nano", {}},
        {"\"open", nullptr, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(helmpanes::EditorCommand(c.visual, c.editor), c.words)
            << (c.visual ? c.visual : "(unset)");
}

// A new peer file holds the user line in pppd's quoting, never replaces an
// entry, and refuses a user name that would start an option line of its own.
TEST(DialupEditor, PeerFilesAreWrittenOnceWithAQuotedUser) {
    const std::string peers = mvtest::makeTempDir();
    EXPECT_EQ(helmpanes::FindPeerEntry(peers, "isp"), helmpanes::PeerEntry::Missing);
    ASSERT_TRUE(helmpanes::WritePeerFile(peers, "isp", "me\\x"));
    EXPECT_EQ(helmpanes::FindPeerEntry(peers, "isp"), helmpanes::PeerEntry::Present);
    std::string text = mvtest::readFile(peers + "/isp");
    // The C++ literal "me\\x" is one backslash, which the file must hold doubled. The leading
    // newline in the search makes sure the user line starts a line of its own.
    EXPECT_NE(text.find("\nuser \"me\\\\x\"\n"), std::string::npos) << text;
    EXPECT_FALSE(helmpanes::WritePeerFile(peers, "isp", "other"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // The refused second write must leave the first file's contents as they were.
    EXPECT_EQ(mvtest::readFile(peers + "/isp"), text);
    EXPECT_FALSE(helmpanes::WritePeerFile(peers, "bad", "me\nconnect /bin/evil"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The refusal comes before anything is created, so no half-written entry is left behind.
    EXPECT_EQ(helmpanes::FindPeerEntry(peers, "bad"), helmpanes::PeerEntry::Missing);
    ASSERT_TRUE(helmpanes::WritePeerFile(peers, "bare", ""));
    // An empty user name leaves the line out altogether instead of writing empty quotes.
    EXPECT_EQ(mvtest::readFile(peers + "/bare").find("user"), std::string::npos);
    // A folder that cannot be read is told apart from a readable one that lacks the entry.
    EXPECT_EQ(helmpanes::FindPeerEntry(peers + "/none", "isp"),
              helmpanes::PeerEntry::FolderUnreadable);
    mvtest::removeTree(peers);
}

} // namespace
