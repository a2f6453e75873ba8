/*
 * retry_schedule.h - the elapsed-time retry schedule and the schedule
 * management dialog without Qt: attempt times as text and back, the dialog's
 * own default schedule, the list read from a stored RetrySchedule text and
 * the text written back, and the two properties the dialogs edit
 * (RetrySchedule, NoDialupDomainMask).
 *
 * Who includes it: the retry dialogs and their tests. Threads: the caller's.
 * Errors: the load functions fall back as the dialogs show; the save
 * functions answer false with the last error set.
 */
#ifndef MERVANE_ADMIN_HELMPANES_MODEL_RETRY_SCHEDULE_H
#define MERVANE_ADMIN_HELMPANES_MODEL_RETRY_SCHEDULE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helmhub.h"

namespace helmpanes {

// The largest attempt time in minutes (what the list holds and the services read).
inline constexpr uint64_t kMaxRetryMinutes = 0xFFFFFFFFu;

// "<initial attempt>" for 0; else days, hours and minutes, the blank after
// the day and hour parts kept ("2 hours ").
std::string FormatRetryInterval(uint64_t minutes);

// The minutes of a typed attempt time ("1 day 2 hours", "2h30m"), or the
// position of the first offending character; tooLarge when the time is
// above kMaxRetryMinutes (position then 0).
struct RetryIntervalParse {
    int64_t minutes = -1;
    int errorPosition = 0;
    bool tooLarge = false;
};
RetryIntervalParse ParseRetryInterval(std::string_view text);

// The dialog's default: 110 steps over 4,340 minutes, one notice at 1,460.
std::string BuildDefaultRetrySchedule();

// One attempt after the first: its time after the first attempt and whether
// a delayed-message notice follows it.
struct RetryAttempt {
    uint64_t minutes = 0;
    bool notice = false;
    bool operator==(const RetryAttempt&) const = default;
};
// The attempts of a stored text, in its order (neither sorted nor merged);
// characters the steps do not use are passed over, as the services do.
std::vector<RetryAttempt> RetryAttemptsFromText(std::string_view text);
// The stored text of attempts in list order: "minutes:T|F" steps between
// neighbouring times, joined by ",".
std::string RetryTextFromAttempts(const std::vector<RetryAttempt>& attempts);

// RetrySchedule as the dialog opens it: the stored text (or the table's
// default), the dialog's default when that is empty.
std::string LoadRetrySchedule(ServerHandle* server);
bool SaveRetrySchedule(ServerHandle* server, const std::string& text);

// NoDialupDomainMask, "*" when it cannot be read.
std::string LoadNoDialupDomainMask(ServerHandle* server);
// The mask text to store when OK is pressed on typed: trimmed; nothing when
// it equals loaded, letter case ignored.
bool MaskTextChanged(const std::string& typed, const std::string& loaded, std::string* store);
bool SaveNoDialupDomainMask(ServerHandle* server, const std::string& text);

// Asks the delivery agent to retry the comma list of domains now.
bool RequestRetry(ServerHandle* server, const std::string& domains);

} // namespace helmpanes

#endif
