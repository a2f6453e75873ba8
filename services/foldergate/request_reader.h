/*
 * request_reader.h - the IMAP4 server's request syntax: how received bytes
 * become requests (lines, synchronising literals, the continuation), and how
 * a request's tag, command name and arguments are taken.
 *
 * Who includes it: Foldergate's sources, its tests and its fuzz target. The
 * code is pure: no I/O, no globals, no locks; one RequestAssembler and one
 * ImapRequest belong to one session and are used by one thread at a time.
 *
 * Assembly (RequestAssembler): the engine feeds what a read brought and asks
 * Next() what to do until it answers NeedMore. A line ending in "{digits}"
 * announces that many bytes of literal data: the engine sends the
 * continuation, and the data plus the rest of the request follow. A request
 * over a limit is refused with one tagged BAD and exactly that request is
 * dropped; nothing of it runs as a command. Limits (bytes):
 *   - a line outside literals: kLineLimit;
 *   - before login: a literal kPreLoginLiteralLimit, a request kPreLoginRequestLimit;
 *   - after login: a literal kArgumentLimit, a request with its literals
 *     kRequestLimit; APPEND's message kMessageLimit, never held.
 * A synchronising literal over its limit is refused before its "+" (the
 * client sends nothing); a non-synchronising one ends the session with
 * "* BYE" (its bytes are not read). A bare CR inside a line is refused.
 * Memory held is bounded by the request limit in force plus what one read
 * brings, whatever the client sends.
 *
 * APPEND's message literal is offered to the engine before its "+"
 * (ReadStep::LiteralOffer): the command checks what it can from the line
 * so far and either declines (the request is dropped, the client sends
 * nothing) or accepts with a LiteralSink that then takes the bytes as they
 * arrive, so the message is never held whole; a request that will not
 * read the message (one that ends IDLE, a bad tag) accepts without a sink,
 * and the bytes are dropped as they arrive.
 *
 * Arguments (ImapRequest): SplitTagAndCommand takes the tag and the command
 * name; NextArgument then takes one argument at a time (atom, quoted string
 * or literal). Argument texts are copies owned by the request, valid until
 * the request is reset, NUL-terminated; a literal may hold NUL bytes (its
 * length comes back). Errors come back as the texts of the reply tables
 * ("BAD too few arguments"...).
 */
#ifndef MERVANE_FOLDERGATE_REQUEST_READER_H
#define MERVANE_FOLDERGATE_REQUEST_READER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace foldergate {

constexpr size_t kLineLimit = 65536;
constexpr size_t kPreLoginLiteralLimit = 8192;
constexpr size_t kPreLoginRequestLimit = 65536;
constexpr size_t kRequestLimit = size_t{1} << 20;  // held: lines and literals
constexpr size_t kMessageLimit = size_t{64} << 20; // APPEND's message, streamed
constexpr size_t kTagLimit = 256;
constexpr size_t kArgumentLimit = 65536; // any literal but APPEND's message
constexpr size_t kShownLimit = 64;       // client text echoed in replies and logs

constexpr const char* kContinuation = "+ okey go ahead\r\n";

enum class ReadStep {
    NeedMore,     // everything fed is used: read again
    Continuation, // send kContinuation, then feed the literal
    Request,      // a whole request is ready: Take() it
    Refused,      // send Refusal(); that request is dropped
    RefusedClose, // send Refusal(), then end the session
    LiteralOffer, // APPEND's message literal: AcceptLiteral or DeclineLiteral
};

// Takes a streamed literal's bytes, in order, as they arrive.
class LiteralSink {
  public:
    virtual void LiteralBytes(const char* data, size_t length) = 0;

  protected:
    ~LiteralSink() = default;
};

class RequestAssembler {
  public:
    // Limits of the state: before login or after.
    void SetAuthenticated(bool authenticated) { authenticated_ = authenticated; }
    // Adds received bytes (copied).
    void Feed(const char* data, size_t length);
    ReadStep Next();
    // The request of the last ReadStep::Request, without its final line end.
    std::string Take();
    // The reply line (CR LF included) of the last refusal.
    const std::string& Refusal() const { return refusal_; }
    // After ReadStep::LiteralOffer: the request so far, its last line
    // ending in "{n}" CR LF.
    const std::string& Partial() const { return request_; }
    // The answer to a LiteralOffer, before the continuation is sent: the
    // literal goes to sink as it arrives, or with nullptr is dropped as it
    // arrives; either way the request goes on without it.
    void AcceptLiteral(LiteralSink* sink);
    // The answer to a LiteralOffer that refused the request: it is dropped.
    void DeclineLiteral();
    // Bytes fed and not yet used.
    size_t Pending() const { return input_.size() - inputPos_; }
    // Bytes of the request in assembly (what it holds in memory).
    size_t Held() const { return request_.size(); }

  private:
    enum class Mode { Line, Literal, Offer, StreamLiteral, DiscardLine, SkipLiteral };
    size_t literalLimit(size_t open) const;
    size_t requestLimit() const;
    ReadStep refuse(const char* text, Mode next);
    ReadStep endOfLine();
    void compactInput();

    bool authenticated_ = false;
    std::string input_;
    size_t inputPos_ = 0;
    std::string request_;
    size_t lineStart_ = 0; // where the current line starts in request_
    uint64_t literalLeft_ = 0;
    LiteralSink* sink_ = nullptr;
    uint64_t skipLeft_ = 0;
    std::string discardTail_; // the last bytes of a line being dropped
    std::string refusalTag_;  // the tag of a dropped request, once known
    Mode mode_ = Mode::Line;
    bool ready_ = false;
    std::string refusal_;
};

struct ImapRequest {
    static constexpr size_t npos = std::string::npos;
    std::string Text;     // the request without its final line end
    size_t Cursor = npos; // the next argument; npos when none is left
    unsigned ArgumentCount = 0;
    std::string Tag;
    std::string Command;
    std::deque<std::string> Arguments; // storage of the arguments taken

    void Reset(std::string text);
};

// True for 1 to kTagLimit tag characters (printable, none of the specials).
bool IsValidTag(const std::string& tag);
// The tag to put in a reply about text that may not have a valid one: its
// first word when that is a valid tag, else "*".
std::string ReplyTag(const std::string& text);
// Client text shown in a reply or log: bytes outside 0x20-0x7E become '?',
// and text over kShownLimit bytes is cut there and ends in "...".
std::string Printable(const std::string& text);

// Takes the tag and the command name; false with the whole reply line
// (CR LF included) when the request cannot be answered with its tag.
bool SplitTagAndCommand(ImapRequest& request, std::string& reply);

// The next argument, or nullptr: with *error set to the reply text, or
// with *error nullptr when the request simply has nothing left (an empty
// atom). length, when given, receives the argument's length; without it
// the argument is read as a C string, and a literal holding a NUL is refused.
const char* NextArgument(ImapRequest& request, const char** error, size_t* length = nullptr);
// Consumes what is left of the request.
void SkipArguments(ImapRequest& request);

} // namespace foldergate

#endif
