// The text forms of enhanced status codes and DSN actions.
#include "dsn_internal.h"

#include <array>
#include <cstdio>
#include <span>

namespace postkit::dsn {

namespace {

// Turns the numbers of a delivery status into readable text. A status string is joined from three
// lookups, the class by a switch and the subject and detail by tables indexed with the number
// itself; a number without an entry gets a fallback phrase, so an unexpected code still yields a
// complete string. Subject 0 has its whole phrase here, while subjects 1 to 7 end in a colon and a
// space for the detail to follow.
constexpr std::array<const char*, 8> kSubjects = {
    " - no additional status information available",
    " - addressing: ",
    " - mailbox: ",
    " - system: ",
    " - routing/network: ",
    " - protocol: ",
    " - content: ",
    " - security: ",
};

constexpr const char* kAddressing[] = {
    "bad destination mailbox address",
    "bad destination system address",
    "bad destination mailbox address syntax",
    "destination mailbox address ambiguous",
    "destination address valid",
    "destination mailbox has moved, no forwarding address available",
    "bad sender's mailbox address syntax",
    "bad sender's system address",
};
constexpr const char* kMailbox[] = {
    "mailbox disabled, not accepting messages",
    "mailbox full",
    "message length exceeds administrative limit",
    "mailing list expansion problem",
};
constexpr const char* kSystem[] = {
    "mail system full",
    "system not accepting network messages",
    "system not capable of selected features",
    "message too big for system",
    "system incorrectly configured",
};
constexpr const char* kNetwork[] = {
    "no answer from host",   "bad connection",         "directory server failure",
    "unable to route",       "mail system congestion", "routing loop detected",
    "delivery time expired",
};
constexpr const char* kProtocol[] = {
    "invalid command",           "syntax error",           "too many recipients",
    "invalid command arguments", "wrong protocol version",
};
constexpr const char* kContent[] = {
    "media not supported",
    "conversion required and prohibited",
    "conversion required but not supported",
    "conversion with loss performed",
    "conversion failed",
};
constexpr const char* kSecurity[] = {
    "delivery not authorised, message refused",
    "mailing list expansion prohibited",
    "security conversion required but not possible",
    "security features not supported",
    "cryptographic failure",
    "cryptographic algorithm not supported",
    "message integrity failure",
};

// Details of subjects 1 to 7, detail 1 first.
const std::array<std::span<const char* const>, 8> kDetails = {
    std::span<const char* const>{},
    kAddressing,
    kMailbox,
    kSystem,
    kNetwork,
    kProtocol,
    kContent,
    kSecurity,
};

const char* classText(DWORD value) {
    switch (value) {
    case 2:
        return "Success";
    case 4:
        return "Persistent transient failure";
    case 5:
        return "Permanent failure";
    default:
        return "Unknown class";
    }
}

// Subject 0 and subjects from 8 up give an empty string, because the subject phrase statusText
// puts before it is already complete.
const char* detailText(DWORD subject, DWORD detail) {
    if (subject == 0 || subject >= kDetails.size())
        return "";
    if (detail == 0)
        return "no additional status information available";
    // Details count from 1 but the tables from 0: 4.4.7 reads kNetwork[6], "delivery time
    // expired", while 5.1.9 is past the eight addressing entries. Detail 0 must have returned by
    // now, as it would pass the size test and detail - 1 would wrap.
    std::span<const char* const> details = kDetails[subject];
    return detail <= details.size() ? details[detail - 1] : "unknown status code";
}

} // namespace

std::string statusText(const DeliveryStatus& status) {
    const char* subject =
        status.Subject < kSubjects.size() ? kSubjects[status.Subject] : " - unknown status code";
    // Three 32-bit numbers of ten digits, two dots, a space, the bracket and the ending null take
    // 35 bytes, so nothing is cut.
    char numbers[40];
    std::snprintf(numbers, sizeof numbers, "%u.%u.%u (", status.Class, status.Subject,
                  status.Detail);
    return std::string(numbers) + classText(status.Class) + subject +
           detailText(status.Subject, status.Detail) + ")";
}

const char* actionText(DWORD action) {
    static const char* const kActions[] = {"failed", "delayed", "delivered", "relayed", "expanded"};
    // Actions count from 1, so 1 is "failed" and 5 "expanded"; the range test keeps 0 from
    // wrapping the index.
    return action >= 1 && action <= 5 ? kActions[action - 1] : "unknown";
}

} // namespace postkit::dsn
