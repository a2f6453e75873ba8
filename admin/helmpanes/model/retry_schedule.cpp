// Attempt times as text and back, the default schedule, and the two schedule properties.
#include "admin/helmpanes/model/retry_schedule.h"

#include <cctype>
#include <strings.h>

#include "admin/helmpanes/model/failure_text.h"
#include "admin/helmpanes/model/field_text.h"
#include "postkit_requests.h"

namespace helmpanes {

namespace {

// Translates retry schedules between three shapes: typed or displayed times, the stored text, and
// a list of attempts. The stored text holds steps from one attempt to the next while the list
// holds times since the first attempt, so RetryAttemptsFromText adds up and RetryTextFromAttempts
// subtracts. The load and save functions move the schedule and the domain mask to and from the
// server's properties, and RequestRetry passes a domain list to the delivery agent.
bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string trimmed(const std::string& text) {
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end - start + 1);
}

bool setServerText(ServerHandle* server, const char* name, const std::string& text) {
    return SetMailServerProperty(server, nullptr, REG_SZ, name, text.c_str(),
                                 static_cast<DWORD>(text.size() + 1)) != FALSE;
}

} // namespace

// Zero counts are left out and the blanks belong to the parts: 1590 has 1 day, 26 % 24 = 2 hours
// and 30 minutes, giving "1 day 2 hours 30 minutes".
std::string FormatRetryInterval(uint64_t minutes) {
    if (minutes == 0)
        return "<initial attempt>";
    std::string text;
    auto part = [&text](uint64_t count, const char* one, const char* many) {
        if (count != 0)
            text += std::to_string(count) + (count == 1 ? one : many);
    };
    part(minutes / 1440, " day ", " days ");
    part(minutes / 60 % 24, " hour ", " hours ");
    part(minutes % 60, " minute", " minutes");
    return text;
}

// Reads pairs of number and unit in any order, each unit at most once. Only the first letter of a
// unit counts and the letters after it are skipped, so "2h30m" and "30 min 2 hours" both give 150.
RetryIntervalParse ParseRetryInterval(std::string_view text) {
    RetryIntervalParse result;
    uint64_t units[3] = {}; // days, hours, minutes
    bool seen[3] = {};
    bool large = false;
    size_t i = 0;
    auto fail = [&result](size_t position) {
        result.minutes = -1;
        result.errorPosition = static_cast<int>(position);
        return result;
    };
    while (true) {
        while (i < text.size() && isBlank(text[i]))
            ++i;
        if (i == text.size())
            break;
        uint64_t number = 0;
        bool hasNumber = false;
        while (i < text.size() && isDigit(text[i])) {
            hasNumber = true;
            number = number * 10 + static_cast<uint64_t>(text[i++] - '0');
            if (number > kMaxRetryMinutes) {
                large = true; // kept below 64 bits; the total is refused below
                // Held one above the limit so that further digits and the factor 1440 cannot
                // overflow 64 bits.
                number = kMaxRetryMinutes + 1;
            }
        }
        while (i < text.size() && isBlank(text[i]))
            ++i;
        if (i == text.size()) {
            // A number without a unit, as in "5", is reported at the end of the text.
            if (hasNumber)
                return fail(text.size());
            break;
        }
        int unit = -1;
        switch (std::tolower(static_cast<unsigned char>(text[i]))) {
        case 'd':
            unit = 0;
            break;
        case 'h':
            unit = 1;
            break;
        case 'm':
            unit = 2;
            break;
        default:
            return fail(i);
        }
        if (seen[unit])
            return fail(i);
        seen[unit] = true;
        units[unit] = number;
        ++i;
        while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i])))
            ++i;
    }
    uint64_t total = units[2] + 60 * units[1] + 1440 * units[0];
    if (large || total > kMaxRetryMinutes) {
        result.tooLarge = true;
        return fail(0);
    }
    // Reached by empty text, by "0m" and by a unit without a number, which counts as 0.
    if (total == 0)
        return fail(0);
    result.minutes = static_cast<int64_t>(total);
    return result;
}

// 36 rounds of 10 + 10 + 100 minutes and two closing steps give 110 steps; in the round at 1440
// the second step, at 1460, carries the notice.
std::string BuildDefaultRetrySchedule() {
    std::string text;
    bool noticeGiven = false;
    for (int offset = 0; offset <= 4200; offset += 120) {
        if (!noticeGiven && offset >= 1440) {
            noticeGiven = true;
            text += "10:F,10:T,100:F,";
        } else {
            text += "10:F,10:F,100:F,";
        }
    }
    return text + "10:F,10:F";
}

// Example: "10:F,10:T,100:F" gives attempts at 10, at 20 with a notice, and at 120.
std::vector<RetryAttempt> RetryAttemptsFromText(std::string_view text) {
    std::vector<RetryAttempt> attempts;
    uint64_t total = 0;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (isBlank(text[i]) || text[i] == '-'))
            ++i;
        uint64_t number = 0;
        while (i < text.size() && isDigit(text[i])) {
            number = std::min<uint64_t>(number * 10 + static_cast<uint64_t>(text[i] - '0'),
                                        kMaxRetryMinutes);
            ++i;
        }
        while (i < text.size() && (isDigit(text[i]) || isBlank(text[i]) || text[i] == ':'))
            ++i;
        bool notice = i < text.size() && (text[i] == 'T' || text[i] == 't');
        if (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i])))
            ++i;
        // Whatever else the step holds is passed over up to its comma, as
        // the services read it; the list filling always moves on.
        while (i < text.size() && text[i] != ',')
            ++i;
        // Takes a run of commas as one separator, so "10:F,,10:F" yields two attempts.
        while (i < text.size() && (isBlank(text[i]) || text[i] == ','))
            ++i;
        total = std::min(total + number, kMaxRetryMinutes);
        attempts.push_back({total, notice});
    }
    return attempts;
}

std::string RetryTextFromAttempts(const std::vector<RetryAttempt>& attempts) {
    std::string text;
    uint64_t previous = 0;
    for (const RetryAttempt& attempt : attempts) {
        if (!text.empty())
            text += ',';
        // A time below its predecessor becomes step 0, since the unsigned subtraction would wrap
        // around.
        uint64_t step = attempt.minutes >= previous ? attempt.minutes - previous : 0;
        text += std::to_string(step) + (attempt.notice ? ":T" : ":F");
        previous = attempt.minutes;
    }
    return text;
}

std::string LoadRetrySchedule(ServerHandle* server) {
    // An unreadable text and an empty one take the same way to the default.
    std::string text = ReadServerString(server, nullptr, "RetrySchedule", 4096).value_or("");
    return text.empty() ? BuildDefaultRetrySchedule() : text;
}

bool SaveRetrySchedule(ServerHandle* server, const std::string& text) {
    return setServerText(server, "RetrySchedule", text);
}

std::string LoadNoDialupDomainMask(ServerHandle* server) {
    // Unlike the schedule, a mask read as empty is kept; "*" stands in only for a failed read.
    return ReadServerString(server, nullptr, "NoDialupDomainMask", 1024).value_or("*");
}

// *store is filled even when the answer is false, so the caller has to go by the answer.
bool MaskTextChanged(const std::string& typed, const std::string& loaded, std::string* store) {
    *store = trimmed(typed);
    return strcasecmp(store->c_str(), loaded.c_str()) != 0;
}

bool SaveNoDialupDomainMask(ServerHandle* server, const std::string& text) {
    return setServerText(server, "NoDialupDomainMask", text);
}

bool RequestRetry(ServerHandle* server, const std::string& domains) {
    std::vector<std::string> items = SplitCommaList(domains);
    std::vector<const char*> names;
    // The pointers refer to the strings in items, which must not change until the call returns;
    // the null pointer ends the array.
    for (const std::string& item : items)
        names.push_back(item.c_str());
    names.push_back(nullptr);
    return InitiateRetry(server, names.data()) != FALSE;
}

} // namespace helmpanes
