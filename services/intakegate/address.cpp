// Command arguments: the address of MAIL FROM and RCPT TO, text checks, and
// the queue folder's free space.
#include "services/intakegate/intakegate.h"

#include "basekit.h"

#include <cstring>
#include <string>
#include <sys/statvfs.h>

namespace intakegate {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Stops at the terminating NUL, since NUL is none of the four skipped characters. A caller may
// therefore pass a pointer to the end of the text and get the same pointer back.
const char* skipBlanks(const char* p) {
    while (isBlank(*p) || *p == '\r' || *p == '\n')
        ++p;
    return p;
}

constexpr const char* kControlRefusal = "Control character in address";

// A TAB separates words of a line, but inside an address it is a control byte.
bool hasControl(const char* text, size_t length, bool tabAllowed) {
    for (size_t i = 0; i < length; ++i) {
        // Read as unsigned, so bytes from 128 up do not turn negative and fall under the test for
        // less than 32.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 32 && !(tabAllowed && c == '\t')) || c == 127)
            return true;
    }
    return false;
}

// Cuts the text to fit and terminates it: with size 8 and length 10, seven bytes and a NUL are
// written. A size of 0 writes nothing at all.
void copyBounded(char* out, DWORD size, const char* from, size_t length) {
    if (size == 0)
        return;
    if (length >= size)
        length = size - 1;
    std::memcpy(out, from, length);
    out[length] = '\0';
}

} // namespace

// Returns null for an acceptable address, otherwise a fixed text for the reply. The cause comes
// from the last-error value, so no other call may come between the limit check and the switch.
const char* AddressRefusal(const char* address, size_t length) {
    if (IsAddressWithinLimits(address, static_cast<DWORD>(length)))
        return nullptr;
    switch (GetLastError()) {
    case ERROR_INVALID_DATA:
        return kControlRefusal;
    case ERROR_BUFFER_OVERFLOW:
        return "Address too long";
    default:
        return "Domain label too long";
    }
}

// The line must be NUL-terminated as well as measured by length, because the later searches use
// strchr. The address buffer needs room for at least one byte: it is emptied before any check.
AddressParse ParseCommandAddress(const char* line, DWORD length, char* address, DWORD size,
                                 const char** parameters, const char** reason) {
    *parameters = nullptr;
    *reason = nullptr;
    address[0] = '\0';
    // A control byte (a NUL, a CR) up to the address's closing ">" could hide
    // or split the address: the line is refused. The CR before the LF is the
    // line's end; the parameters' own checks see what follows the ">".
    DWORD content = length > 0 && line[length - 1] == '\r' ? length - 1 : length;
    const char* close = static_cast<const char*>(std::memchr(line, '>', content));
    if (hasControl(line, close != nullptr ? static_cast<size_t>(close - line) : content, true)) {
        *reason = kControlRefusal;
        return AddressRefused;
    }
    const char* p = std::strchr(line, ':');
    p = skipBlanks(p != nullptr ? p + 1 : line + std::strlen(line));
    // A quoted name before the address is passed over: from "Ann" <a@b> the scan goes on at the
    // "<". Without a closing quote it moves to the end of the line.
    if (*p == '"') {
        const char* close = std::strchr(p + 1, '"');
        p = skipBlanks(close != nullptr ? close + 1 : p + std::strlen(p));
    }
    if (*p == '<')
        p = skipBlanks(p + 1);
    // A source route is dropped: <@relay:user@host> leaves p at user@host.
    if (*p == '@') {
        const char* colon = std::strchr(p, ':');
        p = skipBlanks(colon != nullptr ? colon + 1 : p + std::strlen(p));
    }
    const char* end = SkipAddress(p);
    if (*end != '\0' && !isBlank(*end) && *end != '\r' && *end != '\n' && *end != '>') {
        const char* stop = end;
        while (*stop != '\0' && !isBlank(*stop) && *stop != '\r' && *stop != '\n' && *stop != '>')
            ++stop;
        // The whole faulty word is copied, up to a blank, line end or ">", because
        // TakeCommandAddress quotes it in its reply.
        copyBounded(address, size, p, static_cast<size_t>(stop - p));
        return AddressSyntax;
    }
    size_t addressLength = static_cast<size_t>(end - p);
    while (addressLength > 0 && isBlank(p[addressLength - 1]))
        --addressLength;
    if ((*reason = AddressRefusal(p, addressLength)) != nullptr)
        return AddressRefused;
    copyBounded(address, size, p, addressLength);
    const char* rest = skipBlanks(end);
    if (*rest == '>')
        rest = skipBlanks(rest + 1);
    // Points into the caller's line, not to a copy, so it lives only as long as that buffer. With
    // nothing but blanks or a CR after the ">", it stays null.
    if (*rest != '\0')
        *parameters = rest;
    return AddressParsed;
}

// Stricter than the address line check, as a TAB fails here too. Bytes from 128 up pass.
bool IsCleanText(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p)
        if (*p < 32 || *p == 127)
            return false;
    return true;
}

// The result is in units of 1000 bytes: 1000 available blocks of 4096 bytes give 4096. On failure
// the output is left untouched.
bool GetQueueDiskFree(const char* directory, ULONGLONG* thousands) {
    struct statvfs info {};
    if (directory == nullptr || statvfs(directory, &info) != 0)
        return false;
    *thousands = static_cast<ULONGLONG>(info.f_bavail) * info.f_frsize / 1000u;
    return true;
}

// On false the 501 reply has already been formatted, so the caller must not go on with the
// command.
bool TakeCommandAddress(Session* session, char* address, DWORD size, const char** parameters) {
    const char* refusal = nullptr;
    switch (ParseCommandAddress(session->Request, session->ReqLength, address, size, parameters,
                                &refusal)) {
    case AddressSyntax: {
        std::string text = std::string("Syntax error in address ") + address;
        FormatSmtpReply(session, 501, 5, 2, text.c_str());
        return false;
    }
    case AddressRefused:
        FormatSmtpReply(session, 501, 1, 3, refusal);
        return false;
    case AddressParsed:
        break;
    }
    return true;
}

} // namespace intakegate
