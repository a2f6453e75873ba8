// The system event log: one syslog datagram per entry, written straight to the log socket.
//
// The identity of each entry is the record's source, so openlog/syslog would
// race between threads logging for different sources; each entry is sent as
// a self-contained "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT" datagram instead.
// Without a log daemon (no socket, or one that takes nothing) the entry goes
// to standard error as "IDENT[PID]: TEXT", where a service manager's journal
// picks it up, rather than being lost.
#include "support/postkit/log_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace postkit::log {
namespace {

constexpr size_t kMaxDatagram = 8192;
constexpr time_t kSendTimeoutSeconds = 1;

std::mutex g_socketPathLock;
std::string* g_socketPath; // never destroyed; default _PATH_LOG

// The set path, else MERVANE_SYSLOG_SOCKET (an absolute path, for test
// scripts that run whole programs), else the system's socket.
std::string socketPath() {
    std::lock_guard<std::mutex> guard(g_socketPathLock);
    if (g_socketPath != nullptr)
        return *g_socketPath;
    if (const char* env = std::getenv("MERVANE_SYSLOG_SOCKET"); env != nullptr && env[0] == '/')
        return env;
    return "/dev/log";
}

int priorityOf(DWORD messageId) {
    switch (LOG_SEVERITY(messageId)) {
    case LOG_SEVERITY_ERROR:
        return LOG_ERR;
    case LOG_SEVERITY_WARNING:
        return LOG_WARNING;
    default:
        return LOG_INFO;
    }
}

// The entry's text on one line: the table text with its inserts, or for an id
// without an entry the id and the inserts, so that nothing given is lost.
std::string entryText(DWORD messageId, std::span<const std::string> inserts) {
    std::vector<const char*> pointers;
    for (const std::string& insert : inserts)
        pointers.push_back(insert.c_str());
    std::string text;
    if (const char* entry = messageText(messageId)) {
        text = formatTemplate(entry, pointers);
    } else {
        char id[32];
        std::snprintf(id, sizeof id, "Event 0x%08X", static_cast<unsigned>(messageId));
        text = id;
        for (size_t i = 0; i < inserts.size(); ++i)
            text += (i == 0 ? ": " : ", ") + inserts[i];
    }
    std::string line;
    line.reserve(text.size());
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            if (!line.empty() && line.back() != ' ')
                line += ' ';
        } else if (static_cast<unsigned char>(c) < 0x20) {
            line += ' ';
        } else {
            line += c;
        }
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

} // namespace

void setSyslogSocketPath(const std::string& path) {
    std::lock_guard<std::mutex> guard(g_socketPathLock);
    if (g_socketPath == nullptr)
        g_socketPath = new std::string;
    *g_socketPath = path;
}

void reportEvent(const std::string& source, DWORD messageId, DWORD type,
                 std::span<const std::string> inserts) {
    (void)type; // syslog has no categories
    std::string path = socketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const bool addressable = path.size() < sizeof address.sun_path;
    if (addressable)
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    time_t now = time(nullptr);
    struct tm local {};
    char stamp[32] = "";
    if (localtime_r(&now, &local) != nullptr)
        std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
    char head[96];
    std::snprintf(head, sizeof head, "<%d>%s ", LOG_MAIL | priorityOf(messageId), stamp);
    std::string datagram = head;
    const size_t identity = datagram.size();
    // The identity is one token: blanks and control characters become "_".
    for (char c : source)
        datagram += static_cast<unsigned char>(c) <= 0x20 || c == ':' || c == '[' ? '_' : c;
    datagram += "[" + std::to_string(getpid()) + "]: ";
    datagram += entryText(messageId, inserts);
    if (datagram.size() > kMaxDatagram)
        datagram.resize(kMaxDatagram);

    bool sent = false;
    int fd = addressable ? socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
    if (fd >= 0) {
        // A busy daemon is waited for briefly; a hung one, or none, sends the
        // entry to standard error rather than stalling the service.
        timeval timeout{kSendTimeoutSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sent = sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&address), sizeof address) >= 0;
        close(fd);
    }
    if (!sent) {
        // One write per entry, so entries of several threads do not mix.
        std::string line = datagram.substr(identity) + "\n";
        ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
        (void)ignored;
    }
}

} // namespace postkit::log

extern "C" void XLogReportEvent(const char* sourceName, DWORD messageId, DWORD insertCount,
                                const char* const* inserts) {
    if (messageId == 0)
        return;
    try {
        std::vector<std::string> texts;
        for (DWORD i = 0; i < insertCount; ++i)
            texts.emplace_back(inserts != nullptr && inserts[i] != nullptr ? inserts[i] : "");
        postkit::log::reportEvent(sourceName != nullptr ? sourceName : "", messageId, LOG_TYPE_ERR,
                                  texts);
    } catch (...) {
        // Logging never fails its caller.
    }
}
