// Text files read back as lines, the CR before a line feed dropped.
#include "services/outbearer/text_file.h"

#include <cerrno>
#include <unistd.h>

namespace outbearer {

namespace {
constexpr size_t kReadBuffer = 8192;
} // namespace

bool TextReader::ensure(size_t count) {
    while (data_.size() - at_ < count && !end_) {
        if (at_ > 0) {
            data_.erase(0, at_);
            at_ = 0;
        }
        size_t old = data_.size();
        data_.resize(old + kReadBuffer);
        ssize_t n = ::read(fd_, data_.data() + old, kReadBuffer);
        if (n < 0 && errno == EINTR) {
            data_.resize(old);
            continue;
        }
        if (n < 0)
            error_ = Win32FromErrno(errno);
        data_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n <= 0)
            end_ = true;
    }
    return data_.size() - at_ >= count;
}

int TextReader::peek() {
    if (!ensure(1))
        return -1;
    // A CR before a line feed is the file's line end, not text.
    if (data_[at_] == '\r' && ensure(2) && data_[at_ + 1] == '\n')
        return '\n';
    return static_cast<unsigned char>(data_[at_]);
}

int TextReader::get() {
    int c = peek();
    if (c < 0)
        return -1;
    at_ += c == '\n' && data_[at_] == '\r' ? 2 : 1;
    return c;
}

bool TextReader::readLine(std::string& line, size_t limit) {
    line.clear();
    while (line.size() < limit) {
        int c = get();
        if (c < 0)
            break;
        line += static_cast<char>(c);
        if (c == '\n')
            break;
    }
    return !line.empty();
}

} // namespace outbearer
