/*
 * pop3_link.h - Pullpost's connection to the POP3 server (private to
 * Pullpost).
 *
 * One blocking TCP connection with a large receive buffer: responses and
 * message lines are read up to their LF whatever their length or however the
 * network splits them, and commands go out whole. Every command and response
 * is logged under the run's logging settings and, with debug bit 2, echoed
 * on stderr exactly as logged; a PASS command is kept and shown as
 * "PASS ****" only.
 */
#ifndef MERVANE_TOOLS_PULLPOST_POP3_LINK_H
#define MERVANE_TOOLS_PULLPOST_POP3_LINK_H

#include <string>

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

    // Sends command (without CR LF) whole; false on a failed send.
    bool send(const std::string& command);
    // Reads one response line (CR LF kept) into line; false on a failed read
    // or a closed connection. Positive when it begins with "+".
    bool readResponse(std::string& line);
    bool command(const std::string& text, std::string& response) {
        return send(text) && readResponse(response) && !response.empty() && response[0] == '+';
    }
    // Reads one message line, LF included, appended to line (bare LF turned
    // into CR LF); not logged. False on a failed read or a closed connection.
    bool readLine(std::string& line);
    // Forgets data received but not read yet.
    void dropBuffered() { start_ = end_ = 0; }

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
};

// The local time by the logging time format, for the connection texts.
std::string logTime(const std::string& format);

} // namespace pullpost

#endif
