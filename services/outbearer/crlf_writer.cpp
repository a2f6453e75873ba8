// The CR LF text writer of the delivery agent.
#include "services/outbearer/crlf_writer.h"

#include <cerrno>
#include <unistd.h>

namespace outbearer {

namespace {
// Compared only after a whole call has been added, so one long text can take the buffer well past
// this size.
constexpr size_t kFlushAt = 16384;
}

void AppendCrlf(std::string* out, std::string_view text) {
    char last = out->empty() ? '\0' : out->back();
    for (char c : text) {
        if (c == '\n' && last != '\r')
            *out += '\r';
        *out += c;
        last = c;
    }
}

// True may mean only that the text is buffered; a failure can show up in a later call or in
// flush().
bool CrlfWriter::write(std::string_view text) {
    if (error_ != 0)
        return false;
    for (char c : text) {
        if (c == '\n' && last_ != '\r')
            buffer_ += '\r';
        buffer_ += c;
        last_ = c;
    }
    if (buffer_.size() >= kFlushAt)
        return flush();
    return true;
}

bool CrlfWriter::flush() {
    if (error_ != 0)
        return false;
    size_t done = 0;
    while (done < buffer_.size()) {
        // A short write continues at done.
        ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error_ = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    written_ += done;
    // Emptied after a failure too: the unwritten rest is dropped, while written_ still counts the
    // bytes that went out before it.
    buffer_.clear();
    return error_ == 0;
}

} // namespace outbearer
