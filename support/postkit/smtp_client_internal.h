// smtp_client_internal.h - the SMTP client's connection and its command and
// reply steps, shared by the client's sources (internal to Postkit).
//
// A connection belongs to one thread at a time. Every step that fails on the
// network sets `failed`, after which nothing more is sent; the steps log
// through the connection's record by its logging flags.
#ifndef MERVANE_POSTKIT_SMTP_CLIENT_INTERNAL_H
#define MERVANE_POSTKIT_SMTP_CLIENT_INTERNAL_H

#include <netinet/in.h>
#include <string>
#include <string_view>

#include "helmhub.h"
#include "postkit_log.h"
#include "postkit_smtp.h"

namespace postkit::smtp {

inline constexpr DWORD kMagic = 0x534D5443;     // "SMTC"
inline constexpr DWORD kDeadMagic = 0xDEAD5443; // written before freeing
// Commands are refused, never cut, when they do not fit this many bytes.
inline constexpr size_t kCommandLimit = 1600;
// Texts handed to callers keep this much of a reply.
inline constexpr size_t kTextLimit = 1599;
// A reply may run to this many bytes (a long multi-line EHLO among them).
inline constexpr size_t kReplyLimit = 64 * 1024;

// A reply's enhanced status, or 0.0.0.
DeliveryStatus parseStatus(std::string_view reply);
// The value of the first three characters when they are digits, else -1.
LONG replyCode(std::string_view reply);
// The end of the first complete reply in data (one past its last line feed),
// or 0 while it is incomplete.
size_t completeReplyEnd(std::string_view data);

} // namespace postkit::smtp

struct SmtpClientConnection {
    DWORD magic = postkit::smtp::kMagic;
    ServerHandle* server = nullptr;
    LogRecord* record = nullptr;

    // Logging destinations (all 0 without a record).
    DWORD logProtocol = 0;
    DWORD logData = 0;
    DWORD logConnection = 0;
    DWORD logFailure = 0;
    DWORD logNetwork = 0;
    DWORD logFile = 0;
    std::string timeFormat = "%H:%M:%S";

    // Seconds; 0 waits without limit.
    DWORD receiveTimeout0 = 300;
    DWORD receiveTimeout1 = 600;
    DWORD sendTimeout0 = 300;
    DWORD receiveTimeout = 300; // the one in force

    std::string host;
    char address[64] = {};
    int socket = -1;
    sockaddr_in peer{};
    bool failed = false;

    // What the peer announced in its EHLO reply.
    bool size = false;
    bool eightBitMime = false;
    bool dsn = false;
    bool enhancedStatusCodes = false;

    std::string command; // the last command, with its CRLF
    std::string reply;   // the last reply, whole

    // Sends the whole text within the send time-out, traced as a command
    // unless it is message data. A failure logs errorMessage (host, error),
    // sets `failed` and empties the reply. more: more data follows at once
    // (the kernel may hold a part segment back for it).
    bool send(std::string_view text, bool data = false, bool more = false);
    // Reads one complete reply into `reply` within the receive time-out and
    // sets *status from it when asked. ehlo: a 5xx reply is no failure to
    // warn about. A socket error logs and empties the reply; a closed
    // connection or an over-long reply keeps what came. Sets `failed`.
    bool readReply(DeliveryStatus* status, bool ehlo = false);
    // command = text, then send and readReply.
    bool step(std::string_view text, DeliveryStatus* status = nullptr, bool ehlo = false);
    // The reply cut for callers.
    std::string replyText() const;

    // Logging helpers (no-ops for destinations 0).
    void log(DWORD type, DWORD destinations, DWORD messageId, const char* first,
             const char* second = nullptr, const char* third = nullptr) const;
    void logSocketError(DWORD messageId, DWORD error) const;
    std::string localTime() const;
};

#endif
