// Attempt times as text and back, the default schedule and the list read
// from a stored schedule, as tables.
#include "admin/helmpanes/model/retry_schedule.h"

#include <gtest/gtest.h>

namespace {

using helmpanes::RetryAttempt;

// Checks the conversions behind the retry dialogs without opening a window. Interval texts go to
// minutes and back; schedule texts go to a list of attempts and back, where the text holds gaps
// and the list holds running totals. The last test covers the rule that decides whether an edited
// mask counts as changed.
TEST(RetryInterval, FormatsDaysHoursAndMinutes) {
    const struct {
        uint64_t minutes;
        const char* text;
    } cases[] = {
        {0, "<initial attempt>"},
        {1, "1 minute"},
        {60, "1 hour "},
        {61, "1 hour 1 minute"},
        {120, "2 hours "},
        {1440, "1 day "},
        {1501, "1 day 1 hour 1 minute"},
        {2 * 1440 + 125, "2 days 2 hours 5 minutes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helmpanes::FormatRetryInterval(c.minutes), c.text) << c.minutes;
        // Zero is left out because its text, "<initial attempt>", is a label that the parser
        // refuses.
        if (c.minutes != 0) {
            EXPECT_EQ(helmpanes::ParseRetryInterval(c.text).minutes,
                      static_cast<int64_t>(c.minutes))
                << "the shown text parses back: " << c.text;
        }
    }
}

// Minutes of -1 mean refused. "1 day 2 hours" gives 1440 + 120 = 1560; the largest total accepted
// is 4294967295, and one more sets tooLarge.
TEST(RetryInterval, ParsesUnitsAndRefusesAtTheOffendingCharacter) {
    const struct {
        const char* text;
        int64_t minutes;
        int position;
        bool tooLarge;
    } cases[] = {
        {"1 day 2 hours", 1560, 0, false},
        {"90m", 90, 0, false},
        {"2h30m", 150, 0, false},
        {"3 Day", 4320, 0, false},
        {"  h 5 m ", 5, 0, false}, // a unit without a number counts 0
        {"5", -1, 1, false},       // a number without a unit: the text's end
        {"1h 2h", -1, 4, false},   // a unit given twice
        {"0m", -1, 0, false},      // nothing at all
        {"", -1, 0, false},
        {"x", -1, 0, false},
        {"2 hours 5 weeks", -1, 10, false},
        {"<initial attempt>", -1, 0, false},
        {"99999999 days", -1, 0, true}, // above 32 bits of minutes
        {"4294967295m", 4294967295LL, 0, false},
        {"4294967296m", -1, 0, true},
        {"99999999999999999999999 m", -1, 0, true},
    };
    for (const auto& c : cases) {
        helmpanes::RetryIntervalParse got = helmpanes::ParseRetryInterval(c.text);
        EXPECT_EQ(got.minutes, c.minutes) << c.text;
        EXPECT_EQ(got.tooLarge, c.tooLarge) << c.text;
        // The position has a meaning only for a refused text, so accepted rows do not check it.
        if (c.minutes < 0) {
            EXPECT_EQ(got.errorPosition, c.position) << c.text;
        }
    }
}

TEST(RetrySchedule, DefaultHas110StepsOver4340MinutesWithOneNotice) {
    std::vector<RetryAttempt> attempts =
        helmpanes::RetryAttemptsFromText(helmpanes::BuildDefaultRetrySchedule());
    ASSERT_EQ(attempts.size(), 110u);
    EXPECT_EQ(attempts.back().minutes, 4340u);
    std::vector<uint64_t> notices;
    for (const RetryAttempt& a : attempts)
        if (a.notice)
            notices.push_back(a.minutes);
    EXPECT_EQ(notices, std::vector<uint64_t>{1460});
    // Turning totals back into gaps has to give the very same text, or an untouched default
    // schedule would look edited.
    EXPECT_EQ(helmpanes::RetryTextFromAttempts(attempts), helmpanes::BuildDefaultRetrySchedule());
}

// Each step adds to the total before it. A minus sign is ignored, so -20 after 10 gives 30, and
// blank steps are passed over. A total that would pass 4294967295 stays there instead of wrapping
// round to a small time.
TEST(RetrySchedule, FillingReadsStepsAsTheServicesDo) {
    const struct {
        const char* text;
        std::vector<RetryAttempt> attempts;
    } cases[] = {
        {"60:F,60:T", {{60, false}, {120, true}}},
        {" 10 : t , ,-20:F", {{10, true}, {30, false}}},
        {"60:F#,60:T", {{60, false}, {120, true}}}, // a stray character ends its step
        {"#", {{0, false}}},
        {"30:F,10:F", {{30, false}, {40, false}}}, // stored order kept
        {"4294967295:F,5:F", {{4294967295u, false}, {4294967295u, false}}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(helmpanes::RetryAttemptsFromText(c.text), c.attempts) << c.text;
    // The gaps are 60, 120 - 60 = 60 and 1560 - 120 = 1440.
    EXPECT_EQ(helmpanes::RetryTextFromAttempts({{60, false}, {120, true}, {1560, false}}),
              "60:F,60:T,1440:F");
}

TEST(ScheduleMask, TrimmedAndComparedIgnoringCase) {
    std::string store;
    EXPECT_FALSE(helmpanes::MaskTextChanged(" *.LOCAL ", "*.local", &store));
    // A mask of blanks differs from "*" and is handed back trimmed to nothing.
    EXPECT_TRUE(helmpanes::MaskTextChanged("   ", "*", &store));
    EXPECT_EQ(store, "");
}

} // namespace
