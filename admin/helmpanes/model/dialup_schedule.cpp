// The dial-up dialog's settings, schedule lists, spin step, phonebook and status line.
#include "admin/helmpanes/model/dialup_schedule.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "admin/helmpanes/model/failure_text.h"
#include "admin/helmpanes/model/owner.h"
#include "admin/helmpanes/model/press.h"
#include "basekit.h"
#include "platform/boundary.h"
#include "platform/fd_io.h"
#include "postkit_requests.h"

namespace helmpanes {

namespace {

// A value that cannot be read and one that is empty both come back as "".
std::string readText(ServerHandle* server, const char* name, DWORD size) {
    return ReadServerString(server, nullptr, name, size).value_or("");
}

// A value of another size than a DWORD falls back just like one that cannot be read; the type is
// not looked at.
DWORD readNumber(ServerHandle* server, const char* name, DWORD fallback) {
    DWORD value = 0, size = sizeof value, type = 0;
    if (!GetMailServerProperty(server, nullptr, name, &value, &size, &type) || size != sizeof value)
        return fallback;
    return value;
}

// Only spaces and tabs are cut; a line break at either end stays.
std::string trimmed(const std::string& text) {
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos)
        return "";
    return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// The size passed includes the terminating NUL, as is usual for a REG_SZ value.
bool writeText(ServerHandle* server, const char* name, const std::string& text) {
    return SetMailServerProperty(server, nullptr, REG_SZ, name, text.c_str(),
                                 static_cast<DWORD>(text.size() + 1)) != FALSE;
}

bool writeNumber(ServerHandle* server, const char* name, DWORD value) {
    return SetMailServerProperty(server, nullptr, REG_DWORD, name, &value, sizeof value) != FALSE;
}

// strftime answers 0 when the text does not fit and leaves the buffer's contents undefined, so the
// buffer is not used then.
std::string formatTime(const char* format, const struct tm& when) {
    char text[65] = "";
    if (std::strftime(text, sizeof text, format, &when) == 0)
        return "";
    return text;
}

} // namespace

DialupSettings LoadDialupSettings(ServerHandle* server) {
    DialupSettings s;
    s.weekday = readText(server, "WeekdaySchedule", 1024);
    s.weekend = readText(server, "WeekendSchedule", 1024);
    s.triggerCommand = readText(server, "DeliveryTriggerCommand", 1024);
    s.phonebookEntry = readText(server, "PhonebookEntryName", 256);
    s.userName = readText(server, "DialupUserName", 256);
    // Read just to learn whether it is empty; the sealed text itself does not go into the
    // settings.
    std::string sealed = readText(server, "DialupPassword", 256);
    s.passwordStored = !sealed.empty();
    // Any non-zero flag becomes 1, so a stored 5 and an edit of 1 compare as equal when saving.
    s.triggerEnabled = readNumber(server, "DeliveryTriggerEnabled", 0) != 0 ? 1 : 0;
    s.dialupEnabled = readNumber(server, "DialupEnabled", 0) != 0 ? 1 : 0;
    s.timeMinSeconds = readNumber(server, "DialupTimeMin", 0);
    s.timeMaxSeconds = readNumber(server, "DialupTimeMax", 0);
    s.initialWait = readNumber(server, "DialupInitialWait", 0);
    s.retryLimit = readNumber(server, "DialupRetryLimit", 1);
    s.formatVersion = readNumber(server, "RegistryFormatVersion", 0);
    return s;
}

// loaded must be the settings the dialog was filled from: a value is written when it differs from
// them, not from what the server holds by now. *changed is set before a write is tried, so it can
// be true although the answer is false.
bool SaveDialupSettings(ServerHandle* server, const DialupSettings& loaded, const DialupEdit& edit,
                        bool* changed) {
    *changed = false;
    HKEY product = GetMainProductKey(server);
    if (product == nullptr)
        return false;
    // Trimmed before the comparison, so that blanks typed around the stored command do not count
    // as a change that needs the owner.
    const std::string command = trimmed(edit.triggerCommand);
    // The command runs as the delivery agent: only its owner may set it.
    if (command != loaded.triggerCommand && !MayActAsInstallationOwner(server))
        return (SetLastError(ERROR_ACCESS_DENIED), false);
    return RunAsOnePress(server, [&] {
        // ok holds the first failure: once it is false the helpers below write nothing more, and
        // the false goes back to RunAsOnePress.
        bool ok = true;
        auto text = [&](const char* name, const std::string& value, const std::string& stored) {
            if (ok && value != stored) {
                *changed = true;
                ok = writeText(server, name, value);
            }
        };
        auto number = [&](const char* name, DWORD value, DWORD stored) {
            if (ok && value != stored) {
                *changed = true;
                ok = writeNumber(server, name, value);
            }
        };
        text("WeekdaySchedule", edit.weekday, loaded.weekday);
        text("WeekendSchedule", edit.weekend, loaded.weekend);
        text("DeliveryTriggerCommand", command, loaded.triggerCommand);
        text("PhonebookEntryName", trimmed(edit.phonebookEntry), loaded.phonebookEntry);
        text("DialupUserName", trimmed(edit.userName), loaded.userName);
        // A replacement is written without a comparison, because the settings hold no password to
        // compare it with.
        if (ok && edit.password == SecretEdit::Replace) {
            *changed = true;
            std::string typed = trimmed(edit.typedPassword);
            std::vector<char> sealed(BK_SCRAMBLED_PASSWORD_SIZE(typed.size()) + 1, '\0');
            // A password that trims to nothing is stored as the empty text, the same as Delete
            // does, and is not scrambled.
            ok = typed.empty() ? writeText(server, "DialupPassword", "")
                               : ScramblePasswordFor(product, typed.c_str(), sealed.data(),
                                                     static_cast<DWORD>(sealed.size())) &&
                                     writeText(server, "DialupPassword", sealed.data());
            // This trimmed copy was made here, so it is wiped here, whether or not the write
            // succeeded.
            explicit_bzero(typed.data(), typed.size());
        } else if (ok && edit.password == SecretEdit::Delete && loaded.passwordStored) {
            *changed = true;
            ok = writeText(server, "DialupPassword", "");
        }
        number("DeliveryTriggerEnabled", edit.triggerEnabled, loaded.triggerEnabled);
        number("DialupEnabled", edit.dialupEnabled, loaded.dialupEnabled);
        // The field shows whole minutes, so a stored 90 seconds shows as 1. Leaving the 1 keeps
        // the 90 instead of rounding it to 60; an edit to 2 stores 120.
        if (edit.timeMinEdited && edit.timeMinMinutes != ShownMinutes(loaded.timeMinSeconds))
            number("DialupTimeMin", static_cast<DWORD>(edit.timeMinMinutes * 60),
                   loaded.timeMinSeconds);
        if (edit.timeMaxEdited && edit.timeMaxMinutes != ShownMinutes(loaded.timeMaxSeconds))
            number("DialupTimeMax", static_cast<DWORD>(edit.timeMaxMinutes * 60),
                   loaded.timeMaxSeconds);
        number("DialupInitialWait", edit.initialWait, loaded.initialWait);
        number("DialupRetryLimit", edit.retryLimit, loaded.retryLimit);
        return ok;
    });
}

// Whatever is not a digit separates times, so no text is refused: "1730, 0800u" gives 0800
// unconditional, then 1730.
std::vector<ScheduleTime> ScheduleTimesFromText(std::string_view text) {
    std::vector<ScheduleTime> times;
    size_t i = 0;
    while (true) {
        while (i < text.size() && !(text[i] >= '0' && text[i] <= '9'))
            ++i;
        if (i == text.size())
            break;
        size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        ScheduleTime time;
        // At most nine digits are kept. i already stands behind the whole run, so the surplus is
        // dropped and not read as another time.
        time.text = std::string(text.substr(start, std::min<size_t>(i - start, 9)));
        // The "u" counts only directly behind the last digit; "0800 u" is not unconditional.
        time.unconditional = i < text.size() && (text[i] == 'u' || text[i] == 'U');
        times.push_back(std::move(time));
    }
    // The texts compare character by character, which is time order only at equal length: "900"
    // sorts after "1000". Equal texts keep the order they were read in.
    std::stable_sort(times.begin(), times.end(),
                     [](const ScheduleTime& a, const ScheduleTime& b) { return a.text < b.text; });
    return times;
}

std::string ScheduleTextFromTimes(const std::vector<ScheduleTime>& times) {
    std::string text;
    for (const ScheduleTime& time : times) {
        if (!text.empty())
            text += ',';
        text += time.text + (time.unconditional ? "u" : "");
    }
    return text;
}

// Hours and minutes are limited separately: 1275 gives "1259", 2512 gives "2312", and a negative
// number gives "0000".
std::string TimeFieldText(long number) {
    if (number < 0)
        number = 0;
    long hours = std::min(number / 100, 23L);
    long minutes = std::min(number % 100, 59L);
    char text[8];
    std::snprintf(text, sizeof text, "%.2ld%.2ld", hours, minutes);
    return text;
}

// 1250 up 15 makes 65 minutes, which carries 1 and gives 1305. 0000 down 5 makes -5, which carries
// -1, leaves 55 and wraps the hours to 23.
int SpinStep(int position, int delta) {
    int hours = std::min(position / 100, 23);
    int minutes = std::min(position % 100, 59) + delta;
    // Floor division: a negative total borrows hours.
    int carry = minutes >= 0 ? minutes / 60 : -((59 - minutes) / 60);
    minutes -= carry * 60;
    // In C++ the remainder of a negative number is negative or zero, so 24 is added and the
    // remainder taken again: -1 becomes 23.
    hours = ((hours + carry) % 24 + 24) % 24;
    return hours * 100 + minutes;
}

std::vector<std::string> ListPhonebookEntries(const std::string& folder) {
    std::vector<std::string> entries;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return entries;
    while (dirent* entry = ::readdir(dir)) {
        // Passes over "." and ".." together with hidden files.
        if (entry->d_name[0] == '.')
            continue;
        // Some file systems report DT_UNKNOWN instead of a type, so such entries are listed too. A
        // link is listed whatever it points to.
        if (entry->d_type != DT_REG && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN)
            continue;
        entries.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end());
    return entries;
}

PeerEntry FindPeerEntry(const std::string& folder, const std::string& entry) {
    if (::access(folder.c_str(), R_OK | X_OK) != 0)
        return PeerEntry::FolderUnreadable;
    struct stat info {};
    if (::stat((folder + "/" + entry).c_str(), &info) == 0)
        return PeerEntry::Present;
    // errno is still the one stat set. Only ENOENT means that the entry is missing; any other
    // failure leaves that open and is not reported as Missing.
    return errno == ENOENT ? PeerEntry::Missing : PeerEntry::FolderUnreadable;
}

bool WritePeerFile(const std::string& folder, const std::string& entry,
                   const std::string& userName) {
    std::string text = "# Dial-up entry \"" + entry +
                       "\": the options pppd reads when the delivery agent dials it.\n"
                       "# Add the modem's device and speed and the chat script that dials.\n";
    if (!userName.empty()) {
        // One quoted word of pppd's options syntax.
        std::string quoted;
        for (char c : userName) {
            // Refused before anything is written, so no file exists after this failure. Tabs are
            // refused too, being below 0x20.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return false;
            }
            // A quote or backslash inside the name would otherwise end the quoted word or alter
            // the next character: a"b is written as "a\"b".
            if (c == '"' || c == '\\')
                quoted += '\\';
            quoted += c;
        }
        text += "user \"" + quoted + "\"\n";
    }
    const std::string path = folder + "/" + entry;
    // Mode 0640 lets the owner write and the group read, and gives others nothing.
    return MvCreateFileWhole(path.c_str(), 0640, text.data(), text.size()) != FALSE;
}

// inWord, not the length of word, tells whether a word has begun, so a pair of quotes with nothing
// between them still yields an empty word.
std::optional<std::vector<std::string>> SplitShellWords(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord)
                words.push_back(std::move(word));
            // A moved-from string has unspecified contents, so it is cleared before the next word
            // starts.
            word.clear();
            inWord = false;
        } else if (c == '\'') {
            size_t end = text.find('\'', i + 1);
            if (end == std::string_view::npos)
                return std::nullopt;
            // Quoted text joins the word under way: a'b c'd is the single word "ab cd".
            word.append(text.substr(i + 1, end - i - 1));
            i = end;
            inWord = true;
        } else if (c == '"') {
            size_t j = i + 1;
            for (; j < text.size() && text[j] != '"'; ++j) {
                // Inside double quotes a backslash escapes only these.
                if (text[j] == '\\' && j + 1 < text.size() &&
                    std::strchr("\"\\$`\n", text[j + 1]) != nullptr)
                    ++j;
                // Before any other character the backslash itself is kept, so a backslash and the
                // letter n in double quotes stay two characters.
                word += text[j];
            }
            // The loop ran to the end without meeting the closing quote.
            if (j >= text.size())
                return std::nullopt;
            i = j;
            inWord = true;
        } else if (c == '\\') {
            // A backslash that ends the text adds no character but still counts as a word.
            if (i + 1 < text.size())
                word += text[++i];
            inWord = true;
        } else {
            word += c;
            inWord = true;
        }
    }
    // The last word has no blank behind it to push it.
    if (inWord)
        words.push_back(std::move(word));
    return words;
}

// A variable that is set but empty counts as unset. One that cannot be split gives an empty
// answer; the other variable and xdg-open are not tried in its place.
std::vector<std::string> EditorCommand(const char* visual, const char* editor) {
    const char* chosen = visual != nullptr && *visual != '\0'   ? visual
                         : editor != nullptr && *editor != '\0' ? editor
                                                                : nullptr;
    if (chosen == nullptr)
        return {"xdg-open"};
    return SplitShellWords(chosen).value_or(std::vector<std::string>{});
}

// The tests run in this order: the folder is looked up on this machine, which says something about
// the server only once IsLocalMachine holds.
bool IsDialupAvailable(ServerHandle* server, const std::string& folder) {
    return IsLocalMachine(server) && IsDialCommandAvailable(server, nullptr, 0) &&
           ::access(folder.c_str(), R_OK | X_OK) == 0;
}

DialupStatusView DialupStatusOf(const DialupStatusInfo* info, bool agentRunning, bool dialupOn,
                                time_t now) {
    // Without info the status stays 0, which the switch below shows as "Unknown", and both buttons
    // stay off.
    DialupStatusInfo state{0, DIALUP_NONE_SCHEDULED, FALSE, 0};
    if (info != nullptr)
        state = *info;
    DialupStatusView view;
    view.canDial = agentRunning && dialupOn && state.Status == 1;
    view.canHangUp = agentRunning && dialupOn && state.Status == 3;
    std::string prefix = "Dialup status: ";
    std::string text;
    switch (state.Status) {
    case 1: {
        prefix = "Next dialup: ";
        if (state.SecondsToNext == DIALUP_NONE_SCHEDULED) {
            text = "Unknown";
        } else {
            time_t when = now + state.SecondsToNext;
            time_t tomorrow = now + 24 * 60 * 60;
            struct tm at {
            }, today{}, next{};
            localtime_r(&when, &at);
            localtime_r(&now, &today);
            localtime_r(&tomorrow, &next);
            // The year is compared with the day of the year, so on 31 December a dial on 1 January
            // still matches tomorrow, whose own year has moved on too.
            auto sameDay = [&at](const struct tm& day) {
                return at.tm_year == day.tm_year && at.tm_yday == day.tm_yday;
            };
            // At 23:00 a dial two hours ahead reads "tomorrow"; one 26 hours ahead falls on the
            // day after and gets its date.
            text = formatTime(sameDay(today)  ? "%X today"
                              : sameDay(next) ? "%X tomorrow"
                                              : "%X on %x",
                              at);
        }
        if (state.Unconditional)
            text += " (unconditional)";
        // A dial already requested takes the button away, as a pending hangup does under status 3.
        if (state.Requested == DIALUP_ACTION_DIAL) {
            text += " (Immediate dialup requested)";
            view.canDial = false;
        }
        break;
    }
    case 2:
        text = "Connecting";
        break;
    case 3:
        text = "Connected";
        if (state.Requested == DIALUP_ACTION_HANG_UP) {
            text += " (Immediate hangup requested)";
            view.canHangUp = false;
        }
        break;
    case 4:
        text = "Disconnecting";
        break;
    case 5:
        text = "Pausing";
        break;
    default:
        text = "Unknown";
        break;
    }
    view.text = prefix + text;
    return view;
}

// When the service's state cannot be read it is set back to 1, so the agent counts as not running
// and neither button is allowed.
DialupStatusView ReadDialupStatus(ServerHandle* server, bool dialupOn) {
    DialupStatusInfo info{};
    bool read = GetDialupStatus(server, &info) != FALSE;
    DWORD state = 1;
    if (!GetMailServiceStatus(server, "Outbearer", &state))
        state = 1;
    return DialupStatusOf(read ? &info : nullptr, state == 4, dialupOn, ::time(nullptr));
}

} // namespace helmpanes
