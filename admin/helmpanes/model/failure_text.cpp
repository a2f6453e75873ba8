// The texts of error boxes, server strings and captions with the machine name.
#include "admin/helmpanes/model/failure_text.h"

#include <vector>

#include "basekit.h"
#include "cofferhub.h"
#include "platform/gui/error_layout.h"
#include "rosterhub.h"

namespace helmpanes {

namespace {

// Turns failure codes and server properties into text for the user. FailureText wraps the sentence
// from FailureDescription, which sorts a code by its bits: without kOwnCode it goes to the
// system's texts, otherwise to the limit sentences or a manager's heading. The managers' detailed
// texts belong to the calling thread, so they must be fetched on the thread where the call failed.
// The server readers return nullopt rather than an empty string when they have nothing to give.
constexpr DWORD kOwnCode = 0x20000000;
constexpr DWORD kListManagerCode = 0x200000;
constexpr DWORD kMailboxManagerCode = 0x100000;
constexpr DWORD kManagerTextCode = 0x1000000;

// A manager's text for this thread, read again at the length it asks for.
template <typename Reader> std::string managerText(Reader read) {
    std::vector<char> buffer(1024);
    DWORD size = static_cast<DWORD>(buffer.size());
    if (!read(buffer.data(), &size)) {
        // A second read makes sense only if the manager asks for more than was offered. Asked for
        // 3000 bytes, the buffer grows from 1024 to 3000; a size of 1024 or less gives up.
        if (GetLastError() != ERROR_MORE_DATA || size <= buffer.size())
            return "";
        buffer.resize(size);
        if (!read(buffer.data(), &size))
            return "";
    }
    return buffer.data();
}

} // namespace

std::string FailureDescription(DWORD code) {
    if ((code & kOwnCode) == 0)
        return mvgui::systemErrorText(code);
    // The limit codes are compared whole before the bit tests below, so they keep their own
    // sentence even if they carry a manager's bit.
    if (code == MailboxLimitReached)
        return "No further mailbox can be created: the limit of mailboxes has been reached.";
    if (code == MailingListLimitReached)
        return "No further mail list can be created: the limit of mail lists has been reached.";
    std::string text;
    // The list manager's bit wins if both are set. For example, 0x21200000 has the own, list and
    // text bits, so the heading is followed by the manager's text on a new line; with neither
    // manager's bit the result is empty.
    if (code & kListManagerCode) {
        text = "Mail list manager error";
        if (code & kManagerTextCode) {
            std::string more = managerText(GetMailingListManagerErrorString);
            if (!more.empty())
                text += "\n" + more;
        }
    } else if (code & kMailboxManagerCode) {
        text = "Mailbox manager error";
        if (code & kManagerTextCode) {
            std::string more = managerText(GetMailboxManagerErrorString);
            if (!more.empty())
                text += "\n" + more;
        }
    }
    return text;
}

std::string FailureText(DWORD code, const std::string& prefix) {
    return mvgui::errorBoxText(prefix, code, FailureDescription(code));
}

std::optional<std::string> ReadServerString(ServerHandle* server, const char* section,
                                            const char* name, DWORD initialSize) {
    std::vector<char> buffer(initialSize + 1, '\0');
    DWORD size = initialSize;
    DWORD type = 0;
    if (GetMailServerProperty(server, section, name, buffer.data(), &size, &type))
        return std::string(buffer.data());
    if (GetLastError() != ERROR_MORE_DATA)
        return std::nullopt;
    // The extra 10 bytes let a value that grew slightly between the two calls still fit: 400
    // becomes 410, in a buffer of 411.
    size += 10;
    buffer.assign(size + 1, '\0');
    if (GetMailServerProperty(server, section, name, buffer.data(), &size, &type))
        return std::string(buffer.data());
    return std::nullopt;
}

std::optional<std::string> CaptionWithMachineName(const std::string& caption,
                                                  ServerHandle* server) {
    char name[258] = {};
    DWORD size = 257;
    if (!GetMailServerConstant(server, "MachineName", name, &size))
        return std::nullopt;
    std::string machine = name;
    if (machine.empty() && IsLocalMachine(server)) {
        char unc[258] = {};
        DWORD length = 257;
        if (GetUncComputerName(unc, &length))
            machine = unc;
        // Strips the leading backslashes, so "\\HOST" becomes "HOST". A name of nothing but
        // backslashes is erased whole and ends in nullopt below.
        machine.erase(0, machine.find_first_not_of('\\') == std::string::npos
                             ? machine.size()
                             : machine.find_first_not_of('\\'));
    }
    if (machine.empty())
        return std::nullopt;
    std::string text = caption;
    // The search resumes behind the inserted name, so a name that itself contains "%1" is not
    // expanded again and the loop ends.
    for (size_t at = text.find("%1"); at != std::string::npos;
         at = text.find("%1", at + machine.size()))
        text.replace(at, 2, machine);
    return text;
}

} // namespace helmpanes
