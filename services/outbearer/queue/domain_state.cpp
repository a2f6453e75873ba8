// The domain state file DOMAIN.MRI of a remote queue directory: reading,
// writing (whole, through a temporary file) and deletion.
//
// Format, CRLF lines: a domain block ("Domain-name:", "Last-tried:",
// "Try-number:", "Last-failure-reason:" with continuation lines that begin
// with a blank), an empty line, then one block per host ("Mx-host:",
// "Mx-preference:", "Mx-status:", "Mx-expires:", "Mx-ip-address:" lines),
// each ended by an empty line. Only the try count and last try are used on
// reading; hosts come back in the reverse of the file's order.
#include "services/outbearer/queue/domain_queue.h"
#include "services/outbearer/spool_files.h"
#include "services/outbearer/queue/router.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <strings.h>
#include <unistd.h>

#include "platform/fd_io.h"

namespace outbearer {

namespace {

constexpr const char* kStateName = "DOMAIN.MRI";
constexpr const char* kTemporaryName = "DOMAIN.TMP";
constexpr size_t kLineLimit = 511;

std::string word(const std::string& line, size_t& at) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
        ++at;
    size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\n' &&
           line[at] != '\r')
        ++at;
    return line.substr(start, at - start);
}

// A decimal number as atol reads it: leading digits, anything else 0.
int64_t number(const std::string& text) {
    return std::strtoll(text.c_str(), nullptr, 10);
}

std::string formatState(const DomainStateInfo* state) {
    std::string text = "Domain-name: " + state->Domain + "\n";
    // Times in full: cut to 32 bits, one after 2038 would read as long past.
    text += "Last-tried: " + std::to_string(state->LastTry) + "\n";
    text += "Try-number: " + std::to_string(static_cast<int32_t>(state->TryCount)) + "\n";
    if (!state->LastFailure.empty()) {
        // Continuation lines start with a blank, so the reader skips them.
        text += "Last-failure-reason: ";
        const std::string& reason = state->LastFailure;
        for (size_t i = 0; i < reason.size(); ++i) {
            if (reason[i] == '\r')
                continue;
            text += reason[i];
            if (reason[i] == '\n' && reason.find_first_not_of('\r', i + 1) != std::string::npos)
                text += ' ';
        }
        if (text.back() != '\n')
            text += '\n';
    }
    text += "\n";
    for (const MxHost& host : state->Hosts) {
        text += "Mx-host: " + host.Host + "\n";
        text += "Mx-preference: " + std::to_string(host.Preference) + "\n";
        text += "Mx-status: " + std::to_string(host.Status) + "\n";
        text += "Mx-expires: " + std::to_string(host.Expires < 0 ? 0 : host.Expires) + "\n";
        for (uint32_t address : host.Addresses) {
            char dotted[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &address, dotted, sizeof dotted);
            text += std::string("Mx-ip-address: ") + dotted + "\n";
        }
        text += "\n";
    }
    std::string crlf;
    crlf.reserve(text.size() * 2);
    for (char c : text) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    return crlf;
}

} // namespace

BOOL ReadDomainState(DomainStateInfo* state, const std::string& directory) {
    state->TryCount = 0;
    state->LastTry = 0;
    std::string path = directory + "/" + kStateName;
    if (!FileExists(path))
        return TRUE; // a fresh directory
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::string line;
    while (std::getline(file, line)) {
        if (line.size() > kLineLimit)
            line.resize(kLineLimit);
        if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '\r')
            continue;
        size_t at = 0;
        std::string key = word(line, at);
        std::string value = word(line, at);
        if (value.empty())
            continue;
        MxHost* head = state->Hosts.empty() ? nullptr : &state->Hosts.front();
        if (strcasecmp(key.c_str(), "Last-tried:") == 0) {
            state->LastTry = number(value);
        } else if (strcasecmp(key.c_str(), "Try-number:") == 0) {
            state->TryCount = static_cast<DWORD>(number(value));
        } else if (strcasecmp(key.c_str(), "Mx-host:") == 0) {
            MxHost host;
            host.Expires = 0;
            host.Host = value.substr(0, 256);
            state->Hosts.insert(state->Hosts.begin(), std::move(host));
        } else if (head == nullptr) {
            continue;
        } else if (strcasecmp(key.c_str(), "Mx-preference:") == 0) {
            head->Preference = static_cast<WORD>(number(value));
        } else if (strcasecmp(key.c_str(), "Mx-status:") == 0) {
            head->Status = static_cast<DWORD>(number(value));
        } else if (strcasecmp(key.c_str(), "Mx-expires:") == 0) {
            head->Expires = number(value);
        } else if (strcasecmp(key.c_str(), "Mx-ip-address:") == 0) {
            in_addr address{};
            if (head->Addresses.size() < kMaxMxAddresses &&
                inet_pton(AF_INET, value.c_str(), &address) == 1)
                head->Addresses.push_back(address.s_addr);
        }
    }
    if (file.bad()) {
        SetLastError(ERROR_READ_FAULT);
        return FALSE;
    }
    return TRUE;
}

BOOL LoadDomainState(const std::string& directory, DomainStateInfo* state) {
    *state = DomainStateInfo{};
    state->Domain = DomainOfDirectory(directory);
    if (!ReadDomainState(state, directory)) {
        DWORD error = GetLastError();
        *state = DomainStateInfo{};
        SetLastError(error);
        return FALSE;
    }
    int64_t now = static_cast<int64_t>(::time(nullptr));
    for (MxHost& host : state->Hosts)
        if (host.Status == MxUsable && host.Expires + 60 < now)
            host.Status = MxExpired;
    return TRUE;
}

BOOL WriteDomainState(const std::string& directory, const DomainStateInfo* state) {
    if (!IsDirectory(directory)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // Replaced whole: a crash leaves the old file or the new one, never a
    // cut one that would restart the try count.
    std::string temporary = directory + "/" + kTemporaryName;
    std::string path = directory + "/" + kStateName;
    std::string text = formatState(state);
    return MvReplaceFile(path.c_str(), temporary.c_str(), 0600, text.data(), text.size());
}

void DeleteDomainState(const std::string& directory) {
    ::unlink((directory + "/" + kStateName).c_str());
    ::unlink((directory + "/" + kTemporaryName).c_str());
}

} // namespace outbearer
