// The agent's text files: CR LF written for every line feed, read back as
// lines with the CR before a line feed dropped.
#include "services/outbearer/outbearer.h"

#include <cerrno>
#include <unistd.h>

namespace outbearer {

namespace {
constexpr size_t kWriteBuffer = 8192;
constexpr size_t kReadBuffer = 8192;
} // namespace

CrlfWriter::~CrlfWriter() {
    flush();
}

bool CrlfWriter::put(char c) {
    if (error_ != 0)
        return false;
    if (c == '\n' && last_ != '\r')
        buffer_ += '\r';
    buffer_ += c;
    last_ = c;
    if (buffer_.size() >= kWriteBuffer)
        return flush();
    return true;
}

bool CrlfWriter::write(std::string_view text) {
    for (char c : text)
        if (!put(c))
            return false;
    return error_ == 0;
}

bool CrlfWriter::flush() {
    if (error_ != 0)
        return false;
    size_t done = 0;
    while (done < buffer_.size()) {
        ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error_ = n < 0 ? Win32FromErrno(errno) : ERROR_WRITE_FAULT;
            buffer_.clear();
            return false;
        }
        done += static_cast<size_t>(n);
    }
    buffer_.clear();
    return true;
}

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
