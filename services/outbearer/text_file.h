/*
 * text_file.h - the delivery agent's reader of text files: a descriptor read
 * as text, CR LF coming back as one line feed (what it writes goes through
 * CrlfWriter, crlf_writer.h).
 *
 * Who includes it: the sources of services/outbearer that read spool or
 * mailbox text, and their tests. Threads: one reader belongs to one thread.
 */
#ifndef MERVANE_OUTBEARER_TEXT_FILE_H
#define MERVANE_OUTBEARER_TEXT_FILE_H

#include <cstddef>
#include <string>

#include "mervane.h"

namespace outbearer {

/* ---- Text files (text_file.cpp; CrlfWriter in crlf_writer.h) ----------------
 * Every text the agent composes goes through CrlfWriter. TextReader reads a
 * descriptor as text: CR LF comes back as one line feed. */
class TextReader {
  public:
    explicit TextReader(int fd) : fd_(fd) {}
    /* The next character, or -1 at the end or on a read error. */
    int get();
    int peek();
    /* A piece of at most limit characters, up to and with its line feed;
     * false at the end (or on a read error: error() is then nonzero). */
    bool readLine(std::string& line, size_t limit);
    DWORD error() const { return error_; }

  private:
    bool ensure(size_t count);
    int fd_;
    std::string data_;
    size_t at_ = 0;
    bool end_ = false;
    DWORD error_ = 0;
};

} // namespace outbearer

#endif
