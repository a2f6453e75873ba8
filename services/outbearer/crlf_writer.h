/*
 * crlf_writer.h - the delivery agent's one writer of text that ends its lines
 * in CR LF: message bodies, digests, journals and other files the agent
 * composes where the design wrote through a text-mode stream.
 *
 * Who includes it: the sources of services/outbearer (lists included) and
 * their tests. Threads: one writer belongs to one thread.
 *
 * Every LF is written as CR LF unless the byte before it (in this writer's
 * output, across calls) is already a CR, so text that ends its lines in CR LF
 * passes through once, never doubled. Output is buffered; flush() or the
 * destructor writes it. The first failed write makes the writer fail for
 * good: later calls answer false and error() keeps the errno of that write.
 *
 * Ownership: the descriptor stays the caller's; the writer never closes it.
 */
#ifndef MERVANE_OUTBEARER_CRLF_WRITER_H
#define MERVANE_OUTBEARER_CRLF_WRITER_H

#include <cstdint>
#include <string>
#include <string_view>

namespace outbearer {

/* Appends text to out with the writer's rule, the byte before being out's
 * last (or none when out is empty). */
void AppendCrlf(std::string* out, std::string_view text);

class CrlfWriter {
  public:
    explicit CrlfWriter(int fd) : fd_(fd) {}
    ~CrlfWriter() { flush(); }
    CrlfWriter(const CrlfWriter&) = delete;
    CrlfWriter& operator=(const CrlfWriter&) = delete;

    bool write(std::string_view text);
    bool put(char c) { return write(std::string_view(&c, 1)); }
    /* Writes what is buffered; false (with error()) when a write failed. */
    bool flush();
    bool failed() const { return error_ != 0; }
    int error() const { return error_; }
    /* True when nothing was written yet or the last byte was a LF. */
    bool atLineStart() const { return last_ == '\n' || last_ == '\0'; }
    /* Bytes handed to the descriptor so far (after the CR insertion). */
    uint64_t written() const { return written_; }

  private:
    int fd_;
    std::string buffer_;
    char last_ = '\0';
    int error_ = 0;
    uint64_t written_ = 0;
};

} // namespace outbearer

#endif
