/*
 * pop3_link.h - Pullpost's connection to the POP3 server (private to
 * Pullpost).
 *
 * One blocking TCP connection with a fixed receive buffer: a response line is
 * kept up to kMaxResponse bytes (the rest of it read and dropped), a
 * multi-line answer is handed out in pieces of at most the buffer's size, so
 * memory stays bounded whatever a line's length, and commands go out whole.
 * Every command and response is logged under the run's logging settings and,
 * with debug bit 2, echoed on stderr exactly as logged; a PASS command is
 * kept and shown as "PASS ****" only. A read waits at most kReadTimeout
 * seconds, and never past the run's deadline: a server that never finishes
 * an answer, or keeps sending one, fails the read instead of holding the run
 * for ever.
 *
 * A link that failed once is broken for good, and so is one out of step with
 * its server: a response line that is no "+OK" or "-ERR" status, or data
 * nobody asked for waiting before a command. Nothing more is sent on a
 * broken link (not even QUIT, so the server keeps what it would delete).
 */
#ifndef MERVANE_TOOLS_PULLPOST_POP3_LINK_H
#define MERVANE_TOOLS_PULLPOST_POP3_LINK_H

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"
#include "postkit_log.h"

namespace pullpost {

struct LogSettings {
    DWORD errorNetwork = 0, errorFailure = 0, operationNetworkConnection = 0, operationProtocol = 0;
    std::string timeFormat;
};

class Pop3Link {
  public:
    Pop3Link(LogRecord* record, const LogSettings& log, unsigned debug)
        : record_(record), log_(log), debug_(debug) {}
    ~Pop3Link();
    Pop3Link(const Pop3Link&) = delete;
    Pop3Link& operator=(const Pop3Link&) = delete;

    // Connects to host ("name", "name:port", "[v6]:port"; port 110 when
    // none), each address in turn; false after the "ConnectHost error" text.
    bool connect(const std::string& host);
    bool connected() const { return fd_ >= 0; }
    void close();

    const std::string& hostName() const { return hostName_; }   // official name
    const std::string& addressText() const { return address_; } // connected address
    const std::string& shownHost() const { return shownHost_; } // as given

    // Sends command (without CR LF) whole; false on a failed send or when
    // data nobody asked for waits (the link is then broken).
    bool send(const std::string& command);
    // Reads one response line into line (its line end made CR LF, at most
    // kMaxResponse bytes kept); false on a failed read, a closed connection
    // or a line that is no status (the link is then broken). Positive when
    // it begins with "+".
    bool readResponse(std::string& line);
    bool command(const std::string& text, std::string& response) {
        return send(text) && readResponse(response) && response[0] == '+';
    }
    // Whether the last response line ended with CR LF on the wire.
    bool responseEndedWithCrLf() const { return responseCrLf_; }
    // The next piece of a multi-line answer, pointing into the receive buffer
    // until the next read: the rest of the current line up to and including
    // its LF, or, when no LF is buffered, what is buffered once it holds at
    // least `least` bytes (least <= 16). Not logged. False on a failed read
    // or a closed connection.
    bool readPiece(std::string_view& piece, size_t least);
    // Whether data was received, or waits to be, that nothing asked for yet.
    bool pending();
    // The link failed or went out of step: nothing more goes over it.
    bool broken() const { return broken_; }
    // It went out of step (a line that is no status, data nobody asked for).
    bool outOfStep() const { return outOfStep_; }
    // Marks the link out of step, as a caller that found it so.
    void setOutOfStep() { broken_ = outOfStep_ = true; }
    // The lines of a multi-line answer after its positive first line, up to
    // its "." line, without their line ends and dot-stuffing: at most
    // maxLines kept, each cut to kMaxListingLine bytes (the rest is read and
    // dropped). False on a failed read.
    bool readListing(std::vector<std::string>& lines, size_t maxLines);

    // No read waits past deadline; one that would fails with ETIMEDOUT and
    // deadlinePassed() turns true.
    void setDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
    bool deadlinePassed() const { return deadlinePassed_; }

    static constexpr size_t kMaxResponse = 8192;
    static constexpr int kReadTimeout = 600;
    static constexpr size_t kMaxListingLine = 512;

  private:
    bool fill();
    void logError(DWORD id, const std::string& insert2);

    LogRecord* record_;
    LogSettings log_;
    unsigned debug_;
    int fd_ = -1;
    std::string shownHost_, hostName_, address_;
    std::string kept_; // the last command as logged
    char buffer_[65536];
    size_t start_ = 0, end_ = 0;
    bool responseCrLf_ = true;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    bool deadlinePassed_ = false;
    bool stopSeen_ = false;
    bool broken_ = false, outOfStep_ = false;
};

// The server and port a -h text names ("name", "name:port", "[v6]:port"),
// the same for every way of writing them: "host\nport", an address in its
// canonical form (an IPv4 one mapped into IPv6 as IPv4), a name
// case-folded, the port as the number the connection takes. Names are not
// looked up: two names of one server are two servers here.
std::string serverKey(const std::string& given);
// The key older runs gave the same text (the host case-folded as written),
// under which their record may still be.
std::string formerServerKey(const std::string& given);

// SIGTERM, SIGINT and SIGHUP ask the run to stop: from here on they are
// held back except while a POP3 read waits, so that no other call (the SMTP
// transaction under way) is cut by them. A read under way when one comes is
// given kStopGrace more at most.
void holdStopSignals();
// The stop signal that came (or waits), 0 when none.
int stopSignal();
inline constexpr auto kStopGrace = std::chrono::seconds(30);

// The local time by the logging time format, for the connection texts.
std::string logTime(const std::string& format);

} // namespace pullpost

#endif
