// The security sheet's values: the SMTP rules, the web defaults, the reset.
#include "admin/helmpanes/model/security.h"

#include <cctype>
#include <cstdlib>
#include <strings.h>

#include "admin/helmpanes/model/failure_text.h"
#include "admin/helmpanes/model/mask_list.h"
#include "admin/helmpanes/model/press.h"
#include "admin/helmpanes/model/property_batch.h"
#include "admin/helmpanes/model/text_file.h"
#include "platform/boundary.h"
#include "realmhub.h"

namespace helmpanes {

// The rows must stay in the order of ProtocolFlag, whose values index this table and the flags
// arrays alike. Each name is the property key for both reading and writing.
const ProtocolFlagRow kProtocolFlagRows[kProtocolFlags] = {
    {"LookupIncomingCalls", "1010"}, {"AcceptUnknownSmtpHosts", "1015"},
    {"AuthIpOpenForRelay", "1016"},  {"RblEnabled", "1011"},
    {"NoThirdParyRelay", "1017"},    {"LookupReturnPath", "1018"},
    {"SmtpAuthEnabled", "1007"},     {"VrfyMode", "1006"},
};

// In the order of ProtocolNumber; both bounds are themselves allowed. The field is a text that
// apply turns into the control number of a refusal.
const ProtocolNumberRow kProtocolNumberRows[kProtocolNumbers] = {
    {"MaxSmtpRecipients", "1033", 1, 1000000},
    {"SlowdownNbValidRcpt", "1034", 1, 1000000},
    {"SlowdownNbInvalidRcpt", "1035", 1, 1000000},
    {"DelayInSeconds", "1037", 1, 10},
};

// In the order of ProtocolList, which also picks the host lists in needsLookupQuestion.
const ProtocolListRow kProtocolListRows[kProtocolLists] = {
    {"RejectAllMailFromAddresses", "1019", "Reject all incoming mail from these addresses", 2054,
     true},
    {"RejectAllMailFrom", "1012", "Reject all incoming mail from these hosts", 2053, false},
    {"AcceptForRelayFrom", "1013", "Accept mail for relay from these hosts", 2052, false},
    {"AcceptForRelayTo", "1014", "Accept mail for relay to these domains", 2051, false},
};

namespace {

// Only ASCII letters count. The cast to unsigned char is needed because isalpha is undefined for
// negative char values.
bool hasLetter(const std::string& text) {
    for (char c : text)
        if (std::isalpha(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 128)
            return true;
    return false;
}

std::string readServerText(ServerHandle* server, const char* name) {
    return ReadServerString(server, nullptr, name, 1024).value_or(std::string());
}

} // namespace

// An empty text reads as 0. trimmed, when given, receives the text without its outer blanks,
// whatever the result.
DWORD ReadSecurityNumber(const std::string& text, std::string* trimmed) {
    std::string clean = TrimBlanks(text);
    if (trimmed != nullptr)
        *trimmed = clean;
    // This has to come before the letter test, which would otherwise turn "none" into 0xFFFFFFFF.
    if (strcasecmp(clean.c_str(), "none") == 0)
        return 0;
    // The value lies above every upper bound in kProtocolNumberRows, so a checked field with "12x"
    // is refused instead of being read as 12.
    if (hasLetter(clean))
        return 0xFFFFFFFFu;
    return static_cast<DWORD>(std::strtol(clean.c_str(), nullptr, 10));
}

// Takes the snapshot in stored_ that apply compares an edit with to find what to write.
ProtocolSettings::ProtocolSettings(ServerHandle* server)
    : server_(server),
      formatVersion_(ReadServerDword(server, nullptr, "RegistryFormatVersion", 0)) {
    for (int i = 0; i < kProtocolFlags; ++i)
        stored_.flags[i] = ReadServerFlag(server, nullptr, kProtocolFlagRows[i].name);
    for (int i = 0; i < kProtocolNumbers; ++i)
        stored_.numbers[i] = ReadServerDword(server, nullptr, kProtocolNumberRows[i].name, 0);
    for (int i = 0; i < kProtocolLists; ++i)
        stored_.lists[i] = readServerText(server, kProtocolListRows[i].name);
    stored_.rblDomain = readServerText(server, "RblDomain");
}

// A letter marks a mask as a host name: with lookups off, "*.example.com" needs the question and
// "10.0.0.*" does not. apply does not ask, so the caller has to do so before it.
bool ProtocolSettings::needsLookupQuestion(const ProtocolEdit& edit) const {
    return !edit.flags[kLookupIncomingCalls] &&
           (hasLetter(edit.lists[kRejectFrom]) || hasLetter(edit.lists[kRelayFrom]));
}

SaveResult ProtocolSettings::apply(const ProtocolEdit& edit, Refusal* why) {
    DWORD numbers[kProtocolNumbers];
    // The fourth entry, the delay, has no box of its own and is checked as soon as either slowdown
    // box is.
    const bool checked[kProtocolNumbers] = {edit.numberChecked[0], edit.numberChecked[1],
                                            edit.numberChecked[2],
                                            edit.numberChecked[1] || edit.numberChecked[2]};
    // All numbers are read and checked before the batch exists, so a refusal writes nothing. With
    // a slowdown box checked, a delay of "11" is refused at field 1037 as not between 1 and 10.
    for (int i = 0; i < kProtocolNumbers; ++i) {
        const ProtocolNumberRow& row = kProtocolNumberRows[i];
        numbers[i] = ReadSecurityNumber(edit.numberTexts[i]);
        if (checked[i] && (numbers[i] < row.low || numbers[i] > row.high)) {
            *why = {std::atoi(row.field), "Please enter an integer between " +
                                              std::to_string(row.low) + " and " +
                                              std::to_string(row.high)};
            return SaveResult::Refused;
        }
    }
    PropertyBatch batch(server_);
    for (int i = 0; i < kProtocolFlags; ++i)
        if (edit.flags[i] != stored_.flags[i])
            batch.dword(nullptr, kProtocolFlagRows[i].name, edit.flags[i] ? 1 : 0);
    // A number whose box is clear skipped the range check but is still compared and written:
    // "none" there is stored as 0.
    for (int i = 0; i < kProtocolNumbers; ++i)
        if (numbers[i] != stored_.numbers[i])
            batch.dword(nullptr, kProtocolNumberRows[i].name, numbers[i]);
    for (int i = 0; i < kProtocolLists; ++i)
        if (MaskListsDiffer(edit.lists[i], stored_.lists[i]))
            batch.text(nullptr, kProtocolListRows[i].name, edit.lists[i]);
    if (edit.rblDomain != stored_.rblDomain)
        batch.text(nullptr, "RblDomain", edit.rblDomain);
    if (batch.empty())
        return SaveResult::Unchanged;
    if (!batch.commit())
        return SaveResult::Failed;
    // The snapshot moves on only after the commit. After a failure the differences remain, and the
    // next apply batches them again.
    for (int i = 0; i < kProtocolFlags; ++i)
        stored_.flags[i] = edit.flags[i];
    for (int i = 0; i < kProtocolNumbers; ++i)
        stored_.numbers[i] = numbers[i];
    for (int i = 0; i < kProtocolLists; ++i)
        stored_.lists[i] = edit.lists[i];
    stored_.rblDomain = edit.rblDomain;
    return SaveResult::Saved;
}

// The enumeration is opened before the press and closed after it; the result is that of the
// function run inside.
bool ResetDomainsToServerDefault(ServerHandle* server) {
    DomainEnumeration* domains = StartDomainEnumeration(server, TRUE);
    if (domains == nullptr)
        return false;
    bool reset = RunAsOnePress(server, [&] {
        char name[256];
        for (;;) {
            // length is passed by address, so it is set to the full buffer size again for each
            // call.
            DWORD length = sizeof name;
            if (!FindNextDomain(domains, name, &length))
                break;
            DomainHandle* domain = OpenDomain(server, name);
            if (domain == nullptr)
                continue;
            DWORD one = 1;
            SetDomainProperty(domain, REG_DWORD, "UseSvrRemoteSecurity", &one, sizeof one);
            CloseDomain(domain);
        }
        // The loop also ends on an enumeration error. Only running out of domains counts as
        // success, so nothing may touch the last error between the failed FindNextDomain and this
        // test.
        return GetLastError() == ERROR_NO_MORE_ITEMS;
    });
    // Kept across the close, which could overwrite the last error the caller is to see.
    DWORD error = GetLastError();
    CloseDomainEnumeration(domains);
    SetLastError(error);
    return reset;
}

} // namespace helmpanes
