// Request assembly: received bytes into whole requests, literals and limits.
#include "services/foldergate/request_reader.h"

#include <cstring>
#include <strings.h>

namespace foldergate {

namespace {

// That form takes 25 bytes, and 20 digits are enough for the largest 64-bit count.
constexpr size_t kTailKeep = 32; // enough for "{<20 digits>+}\r\n"

bool allDigits(const std::string& text, size_t begin, size_t end) {
    // An empty range is no number, so "{}" and "{+}" don't pass for a count.
    if (begin >= end)
        return false;
    for (size_t i = begin; i < end; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// The decimal value, saturating far above every limit.
uint64_t countOf(const std::string& text, size_t begin, size_t end) {
    uint64_t value = 0;
    for (size_t i = begin; i < end; ++i) {
        // Tested before the multiplication, so the value can't wrap round to a small count that
        // would pass the limits.
        if (value > (UINT64_MAX - 9) / 10)
            return UINT64_MAX;
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    return value;
}

// The end of a line's text, before its LF and an optional CR.
size_t contentEnd(const std::string& line, size_t begin) {
    // The line must end in an LF. Stopping at begin keeps a CR that is the last byte of a
    // preceding literal from being taken for part of this line's end.
    size_t end = line.size() - 1; // the LF
    if (end > begin && line[end - 1] == '\r')
        --end;
    return end;
}

// A dropped line that ended with "{n+}": its n bytes are on their way.
bool nonSynchronisingCount(const std::string& line, uint64_t& count) {
    if (line.empty() || line.back() != '\n')
        return false;
    size_t end = contentEnd(line, 0);
    // The length test comes first so that end - 2 can't run below zero.
    if (end < 3 || line[end - 1] != '}' || line[end - 2] != '+')
        return false;
    size_t open = line.rfind('{', end - 2);
    if (open == std::string::npos || !allDigits(line, open + 1, end - 2))
        return false;
    count = countOf(line, open + 1, end - 2);
    return true;
}

// Holds the last 32 bytes seen across calls, so a "{12" at the end of one chunk and "3+}" at the
// start of the next are still read as one announcement.
void keepTail(std::string& tail, const char* data, size_t length) {
    if (length >= kTailKeep) {
        tail.assign(data + length - kTailKeep, kTailKeep);
        return;
    }
    tail.append(data, length);
    if (tail.size() > kTailKeep)
        tail.erase(0, tail.size() - kTailKeep);
}

// True when a literal opening at `open` is APPEND's message: the request's
// command (its second word) is APPEND and the literal is not its first
// argument (the mailbox name).
bool isAppendMessage(const std::string& request, size_t open) {
    size_t blank = request.find(' ');
    if (blank == std::string::npos)
        return false;
    // The blank after the word is part of the test, so APPENDX doesn't match. In "a1 APPEND {5}"
    // the brace opens the first argument and the result is false; in "a1 APPEND INBOX {310}" it is
    // true.
    size_t start = request.find_first_not_of(' ', blank);
    if (start == std::string::npos || request.size() - start < 7 ||
        strncasecmp(request.data() + start, "APPEND", 6) != 0 || request[start + 6] != ' ')
        return false;
    size_t first = request.find_first_not_of(' ', start + 6);
    return first != open;
}

} // namespace

size_t RequestAssembler::literalLimit(size_t open) const {
    // Before login one small limit holds for every literal, APPEND's included.
    if (!authenticated_)
        return kPreLoginLiteralLimit;
    return isAppendMessage(request_, open) ? kMessageLimit : kArgumentLimit;
}

size_t RequestAssembler::requestLimit() const {
    return authenticated_ ? kRequestLimit : kPreLoginRequestLimit;
}

void RequestAssembler::Feed(const char* data, size_t length) {
    // Compacting and appending can both move the buffer, so a pointer into it, such as the one a
    // sink receives, doesn't outlast the next Feed.
    compactInput();
    input_.append(data, length);
}

void RequestAssembler::compactInput() {
    if (inputPos_ == input_.size()) {
        input_.clear();
        inputPos_ = 0;
    } else if (inputPos_ > 65536) {
        input_.erase(0, inputPos_);
        inputPos_ = 0;
    }
}

// Next keeps answering Request until this is called. Only then can the bytes of the following
// request be gathered.
std::string RequestAssembler::Take() {
    std::string out;
    out.swap(request_);
    lineStart_ = 0;
    ready_ = false;
    return out;
}

ReadStep RequestAssembler::refuse(const char* text, Mode next) {
    // The tag has to be read before request_ is cleared. One character over the limit is passed
    // on, so that an overlong tag still fails the check and the reply falls back to "*".
    refusal_ = ReplyTag(request_.substr(0, kTagLimit + 1)) + " " + text + "\r\n";
    request_.clear();
    request_.shrink_to_fit();
    lineStart_ = 0;
    literalLeft_ = 0;
    // The mode decides what becomes of the bytes that follow: read as a new request, or dropped as
    // the rest of this one.
    mode_ = next;
    return ReadStep::Refused;
}

ReadStep RequestAssembler::endOfLine() {
    size_t end = contentEnd(request_, lineStart_);
    // A CR is a line end's or a literal's, never a separator.
    bool bareCr = std::memchr(request_.data() + lineStart_, '\r', end - lineStart_) != nullptr;
    // "}" is an atom character: without a "{" before it on the line it
    // announces no literal ("SELECT foo}" names the folder foo}).
    size_t brace = end > lineStart_ && request_[end - 1] == '}' ? request_.rfind('{', end - 1)
                                                                : std::string::npos;
    // A brace before lineStart_ belongs to an earlier line or to literal data, and announces
    // nothing here.
    if (brace == std::string::npos || brace < lineStart_) {
        if (bareCr)
            return refuse("BAD bare CR in command line", Mode::Line);
        // The last line end is cut off, while those behind earlier literal announcements stay in
        // the text, where NextArgument expects them.
        request_.resize(end);
        ready_ = true;
        return ReadStep::Request;
    }
    size_t close = end - 1;
    size_t open = brace;
    if (allDigits(request_, open + 1, close)) {
        uint64_t count = countOf(request_, open + 1, close);
        // APPEND's message is offered, never held: only its own limit counts.
        bool message = authenticated_ && isAppendMessage(request_, open);
        // The subtraction can't wrap, because the Line mode refuses input before request_ grows
        // past requestLimit. A client that wrote "{n}" waits for the go-ahead before sending, so
        // after a refusal the next byte starts a new line.
        if (count > literalLimit(open) || (!message && count > requestLimit() - request_.size()))
            return refuse("BAD literal too large", Mode::Line);
        if (bareCr)
            return refuse("BAD bare CR in command line", Mode::Line);
        literalLeft_ = count;
        // The message bytes will go to the sink and not into request_, which keeps just the
        // command line. Next repeats the offer until AcceptLiteral or DeclineLiteral answers it.
        if (message) {
            mode_ = Mode::Offer;
            return ReadStep::LiteralOffer;
        }
        mode_ = Mode::Literal;
        return ReadStep::Continuation;
    }
    if (close > open + 1 && request_[close - 1] == '+' &&
        allDigits(request_, open + 1, close - 1)) {
        // Not offered, yet its bytes are already sent: drop them with the request.
        uint64_t count = countOf(request_, open + 1, close - 1);
        // The count and this test must come before refuse, which clears the request text they
        // read.
        bool tooLarge = count > literalLimit(open);
        refuse("BAD invalid literal string length", Mode::SkipLiteral);
        skipLeft_ = count;
        if (!tooLarge)
            return ReadStep::Refused;
        // Its bytes are on their way and too many to skip: end the session.
        refusal_ = "* BYE literal too large\r\n";
        return ReadStep::RefusedClose;
    }
    return refuse("BAD invalid literal string length", Mode::Line);
}

// Does nothing unless an offer is open. The sink is not owned and must live until the literal's
// last byte has been delivered; with a null sink the bytes are read and dropped.
void RequestAssembler::AcceptLiteral(LiteralSink* sink) {
    if (mode_ != Mode::Offer)
        return;
    sink_ = sink;
    mode_ = Mode::StreamLiteral;
}

void RequestAssembler::DeclineLiteral() {
    if (mode_ != Mode::Offer)
        return;
    // The client has not sent the literal yet, so there is nothing to skip. No refusal text is set
    // here, so the reply is up to the caller.
    request_.clear();
    lineStart_ = 0;
    literalLeft_ = 0;
    mode_ = Mode::Line;
}

// Each pass handles one stretch of input in the current mode, then either loops on or returns.
// Input that holds several requests is therefore worked off by calling this again, with no new
// Feed between.
ReadStep RequestAssembler::Next() {
    if (ready_)
        return ReadStep::Request;
    for (;;) {
        size_t avail = input_.size() - inputPos_;
        const char* at = input_.data() + inputPos_;
        switch (mode_) {
        case Mode::Offer:
            return ReadStep::LiteralOffer;
        case Mode::StreamLiteral: {
            // A "{0}" passes straight through here. The command goes on after the literal, and the
            // new lineStart_ gives that rest its own line limit.
            if (literalLeft_ == 0) {
                sink_ = nullptr;
                mode_ = Mode::Line;
                lineStart_ = request_.size();
                continue;
            }
            if (avail == 0) {
                compactInput();
                return ReadStep::NeedMore;
            }
            size_t n = avail < literalLeft_ ? avail : static_cast<size_t>(literalLeft_);
            inputPos_ += n;
            literalLeft_ -= n;
            if (sink_ != nullptr)
                sink_->LiteralBytes(at, n);
            continue;
        }
        case Mode::Literal: {
            if (literalLeft_ == 0) {
                mode_ = Mode::Line;
                // Moving lineStart_ past the literal keeps endOfLine from finding braces or CRs
                // inside its data.
                lineStart_ = request_.size();
                continue;
            }
            if (avail == 0) {
                compactInput();
                return ReadStep::NeedMore;
            }
            size_t n = avail < literalLeft_ ? avail : static_cast<size_t>(literalLeft_);
            // The size was checked in endOfLine before the literal was asked for, so there is no
            // limit test here.
            request_.append(at, n);
            inputPos_ += n;
            literalLeft_ -= n;
            continue;
        }
        case Mode::SkipLiteral: {
            // The rest of the refused command follows its literal and is dropped as well. The tail
            // is emptied so that text from before the literal can't be joined to it.
            if (skipLeft_ == 0) {
                mode_ = Mode::DiscardLine;
                discardTail_.clear();
                continue;
            }
            if (avail == 0) {
                compactInput();
                return ReadStep::NeedMore;
            }
            size_t n = avail < skipLeft_ ? avail : static_cast<size_t>(skipLeft_);
            inputPos_ += n;
            skipLeft_ -= n;
            continue;
        }
        case Mode::DiscardLine: {
            const void* lf = std::memchr(at, '\n', avail);
            if (lf == nullptr) {
                keepTail(discardTail_, at, avail);
                inputPos_ += avail;
                compactInput();
                return ReadStep::NeedMore;
            }
            size_t n = static_cast<size_t>(static_cast<const char*>(lf) - at) + 1;
            keepTail(discardTail_, at, n);
            inputPos_ += n;
            uint64_t count = 0;
            // A dropped line that ends in "{5+}" has 5 more bytes behind it. Reading those as a
            // command would put the session out of step, so the two dropping modes alternate until
            // a line ends without such a count.
            if (nonSynchronisingCount(discardTail_, count)) {
                skipLeft_ = count;
                mode_ = Mode::SkipLiteral;
            } else {
                mode_ = Mode::Line;
                request_.clear();
                lineStart_ = 0;
            }
            continue;
        }
        case Mode::Line: {
            const void* lf = std::memchr(at, '\n', avail);
            size_t n =
                lf == nullptr ? avail : static_cast<size_t>(static_cast<const char*>(lf) - at) + 1;
            size_t lineBefore = request_.size() - lineStart_;
            // The 2 leaves room for CR and LF. The test also runs on a line whose end has not
            // arrived, so an endless line can't fill the memory.
            if (lineBefore + n > kLineLimit + 2 || request_.size() + n > requestLimit()) {
                // Too long: what arrived of the line goes, the rest is dropped
                // up to its end (and a literal it announces without waiting).
                discardTail_.clear();
                // The new bytes are not consumed here: inputPos_ stays put and DiscardLine reads
                // them again. The tail gets the part already held, so a count split between the
                // two is still found.
                keepTail(discardTail_, request_.data() + lineStart_, lineBefore);
                // When little or nothing of the request is held yet, this adds enough of the new
                // bytes for refuse to find the tag.
                if (request_.size() < kTagLimit + 1)
                    request_.append(at, n < kTagLimit + 1 ? n : kTagLimit + 1);
                refuse("BAD Command line too long", Mode::DiscardLine);
                return ReadStep::Refused;
            }
            request_.append(at, n);
            inputPos_ += n;
            // The unfinished line stays in request_, and the next call goes on from there.
            if (lf == nullptr) {
                compactInput();
                return ReadStep::NeedMore;
            }
            return endOfLine();
        }
        }
    }
}

} // namespace foldergate
