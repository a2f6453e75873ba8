// Commands cut from a connection's byte stream: line ends, continuations, literals, limits.
#include "services/postwarden/line_assembler.h"

#include <cstring>

namespace postwarden {

namespace {

// While a command is being dropped only this much of its end is kept: enough
// to see a continuation or a literal's "{n}" before the next line end.
constexpr size_t kDroppedTail = 32;
// Literal lengths saturate here: far beyond any limit, never wrapping.
constexpr uint64_t kLiteralCap = uint64_t{1} << 62;

// The literal length announced at the end of text ("... {123}"), if any.
// Bytes before from belong to a literal and are never read as syntax.
bool literalAtEnd(const std::string& text, size_t from, uint64_t* length) {
    if (text.size() <= from || text.back() != '}')
        return false;
    size_t close = text.size() - 1;
    size_t open = close;
    while (open > from && text[open - 1] >= '0' && text[open - 1] <= '9')
        --open;
    if (open == close || open <= from || text[open - 1] != '{')
        return false;
    // An escaped brace is an atom's character, not a literal.
    if (open >= from + 2 && text[open - 2] == '\\')
        return false;
    uint64_t n = 0;
    for (size_t i = open; i < close; ++i) {
        n = n * 10 + static_cast<uint64_t>(text[i] - '0');
        if (n >= kLiteralCap) {
            n = kLiteralCap;
            break;
        }
    }
    *length = n;
    return true;
}

} // namespace

void LineAssembler::append(const char* data, size_t size) {
    if (read_ > 0 && read_ == held_.size()) {
        held_.clear();
        read_ = 0;
    } else if (read_ > 65536 && read_ * 2 > held_.size()) {
        held_.erase(0, read_);
        read_ = 0;
    }
    held_.append(data, size);
}

void LineAssembler::trimTo(size_t keep) {
    if (command_.size() <= keep)
        return;
    size_t cut = command_.size() - keep;
    command_.erase(0, cut);
    literalEnd_ = literalEnd_ > cut ? literalEnd_ - cut : 0;
}

void LineAssembler::startDropping() {
    dropping_ = true;
    trimTo(kDroppedTail);
    // What was received of it is not kept for the rest of the session.
    command_.shrink_to_fit();
}

void LineAssembler::take(const char* data, size_t size, size_t limit) {
    command_.append(data, size);
    if (dropping_) {
        if (command_.size() > 2 * kDroppedTail)
            trimTo(kDroppedTail);
    } else if (command_.size() > limit) {
        startDropping();
    }
}

LineAssembler::Result LineAssembler::next(size_t limit, std::string& out) {
    while (read_ < held_.size()) {
        const char* at = held_.data() + read_;
        size_t avail = held_.size() - read_;
        if (literalLeft_ > 0) {
            size_t n = literalLeft_ < avail ? static_cast<size_t>(literalLeft_) : avail;
            // An oversized literal's bytes are counted off, never kept.
            if (!dropping_)
                take(at, n, limit);
            literalLeft_ -= n;
            read_ += n;
            literalEnd_ = command_.size();
            continue;
        }
        const auto* lf = static_cast<const char*>(std::memchr(at, '\n', avail));
        if (lf == nullptr) {
            take(at, avail, limit);
            read_ += avail;
            break;
        }
        size_t before = static_cast<size_t>(lf - at);
        take(at, before, limit);
        read_ += before + 1;
        if (command_.size() <= literalEnd_ || command_.back() != '\r') {
            take("\n", 1, limit); // a bare line feed is an ordinary byte
            continue;
        }
        command_.pop_back(); // the CR
        if (command_.size() > literalEnd_ && command_.back() == '\\') {
            command_.pop_back(); // a continuation: the line goes on
            continue;
        }
        uint64_t length = 0;
        if (literalAtEnd(command_, literalEnd_, &length)) {
            take("\r\n", 2, limit);
            if (!dropping_ && command_.size() + length > limit)
                startDropping();
            literalLeft_ = length;
            continue;
        }
        Result result = dropping_ ? Result::TooLong : Result::Command;
        if (result == Result::Command)
            out.swap(command_);
        command_.clear();
        literalEnd_ = 0;
        dropping_ = false;
        return result;
    }
    return Result::Incomplete;
}

} // namespace postwarden
