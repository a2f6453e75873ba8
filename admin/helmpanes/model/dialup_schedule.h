/*
 * dialup_schedule.h - the time-of-day schedule and dial-up dialogs without
 * Qt: the settings they edit, read once and written in one transaction; the
 * time lists of a schedule text; the spin step of the time field; the
 * phonebook (pppd's peers folder) and whether dial-up can run here; the
 * status line of the delivery agent's dial-up state.
 *
 * Who includes it: the schedule dialogs and their tests. Threads: the
 * caller's. Errors: SaveDialupSettings answers false with the last error
 * set and nothing written; the rest cannot fail.
 */
#ifndef MERVANE_ADMIN_HELMPANES_MODEL_DIALUP_SCHEDULE_H
#define MERVANE_ADMIN_HELMPANES_MODEL_DIALUP_SCHEDULE_H

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/helmpanes/model/secret_edit.h"
#include "helmhub.h"
#include "postkit_requests.h"

namespace helmpanes {

// Where pon finds its entries.
inline constexpr const char* kPppPeersFolder = "/etc/ppp/peers";

// The stored settings of the dial-up dialog. The password is never read in
// plain text: only whether one is stored.
struct DialupSettings {
    std::string weekday, weekend, triggerCommand, phonebookEntry, userName;
    bool passwordStored = false;
    DWORD triggerEnabled = 0, dialupEnabled = 0;
    DWORD timeMinSeconds = 0, timeMaxSeconds = 0, initialWait = 0, retryLimit = 1;
    DWORD formatVersion = 0;
};
DialupSettings LoadDialupSettings(ServerHandle* server);

// What OK found in the dialog. A duration is written only when its field
// was edited to other minutes than it showed.
struct DialupEdit {
    std::string weekday, weekend, triggerCommand, phonebookEntry, userName;
    SecretEdit password = SecretEdit::Keep;
    std::string typedPassword; // Replace only; wiped by the caller
    DWORD triggerEnabled = 0, dialupEnabled = 0;
    bool timeMinEdited = false, timeMaxEdited = false;
    uint64_t timeMinMinutes = 0, timeMaxMinutes = 0;
    DWORD initialWait = 0, retryLimit = 0;
};
// The minutes a stored duration shows.
inline uint64_t ShownMinutes(DWORD seconds) {
    return seconds / 60;
}
// The largest minutes a duration field takes (seconds stay within 32 bits).
inline constexpr uint64_t kMaxDurationMinutes = 0xFFFFFFFFu / 60;

// Writes what differs from loaded, all in one transaction; changed tells
// whether anything differed. Texts are trimmed; an empty text deletes.
bool SaveDialupSettings(ServerHandle* server, const DialupSettings& loaded, const DialupEdit& edit,
                        bool* changed);

// A time of a schedule list: its text as stored and whether it is unconditional ("u").
struct ScheduleTime {
    std::string text;
    bool unconditional = false;
    bool operator==(const ScheduleTime&) const = default;
};
// The times of a schedule text, sorted by text (as the list shows them).
std::vector<ScheduleTime> ScheduleTimesFromText(std::string_view text);
// The text of times in their order: each followed by "u" when unconditional, joined by ",".
std::string ScheduleTextFromTimes(const std::vector<ScheduleTime>& times);
// The field's "HHMM" for a number (hours at most 23, minutes at most 59).
std::string TimeFieldText(long number);
// The spin position after a step of delta from position: minutes carry into
// hours both ways, hours wrap at 24 (0000 down 5 is 2355).
int SpinStep(int position, int delta);

// The entries of a peers folder, sorted; empty when it cannot be read.
std::vector<std::string> ListPhonebookEntries(const std::string& folder);
// A phonebook entry is the pppd peer file <folder>/<entry>; the entry must
// be one safe file name (MvIsSafeComponent) before any of these is called.
enum class PeerEntry { Present, Missing, FolderUnreadable };
PeerEntry FindPeerEntry(const std::string& folder, const std::string& entry);
// Writes a new peer file for entry (never over an existing one), with the
// user line pppd sends when the user name is not empty. False with the last
// error set: ERROR_ALREADY_EXISTS, ERROR_INVALID_PARAMETER for a user name with
// a control character (it would start an option line of its own), or the
// file system's error; nothing is left behind on failure.
bool WritePeerFile(const std::string& folder, const std::string& entry,
                   const std::string& userName);
// The words of text as a shell splits them (blanks, quotes, backslashes),
// with nothing expanded; nullopt when a quote is left open.
std::optional<std::vector<std::string>> SplitShellWords(std::string_view text);
// The program and its first arguments that edit a peer file: the words of
// $VISUAL, else of $EDITOR, else the desktop's opener xdg-open. Empty when
// the chosen variable cannot be split or holds no word.
std::vector<std::string> EditorCommand(const char* visual, const char* editor);

// Dial-up can run from here: the server is this machine, the delivery
// agent's dial command (DialupDialCommand, "pon %e" by default) is found as
// the agent finds it, and the peers folder is readable.
bool IsDialupAvailable(ServerHandle* server, const std::string& folder);

// The status line and what its buttons allow.
struct DialupStatusView {
    std::string text;
    bool canDial = false;
    bool canHangUp = false;
};
// From the agent's state (info; nullptr when it could not be read), whether
// the agent runs, the dial-up box, and the time now.
DialupStatusView DialupStatusOf(const DialupStatusInfo* info, bool agentRunning, bool dialupOn,
                                time_t now);
// The same, read from the server.
DialupStatusView ReadDialupStatus(ServerHandle* server, bool dialupOn);

} // namespace helmpanes

#endif
