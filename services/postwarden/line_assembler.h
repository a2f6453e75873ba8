/*
 * line_assembler.h - the management protocol's commands cut from the byte
 * stream of one connection, whatever the read boundaries.
 *
 * A command ends at CR LF outside a literal; a backslash right before CR LF
 * continues it on the next line (the three bytes are dropped); "{n}" right
 * before CR LF announces exactly n bytes that belong to the command as they
 * are. The same bytes give the same commands however they are split.
 *
 * Limits: a command longer than the limit the caller passes (literals
 * included) is read to its end and dropped, never buffered, and reported as
 * TooLong, so the session answers it and goes on. A literal whose announced
 * length passes the limit is dropped from its announcement on: its bytes are
 * counted off as they arrive, and what was held of the command is released.
 *
 * Who uses it: the management server's engine, one per session; not
 * thread-safe (the session's strand owns it).
 */
#ifndef MERVANE_POSTWARDEN_LINE_ASSEMBLER_H
#define MERVANE_POSTWARDEN_LINE_ASSEMBLER_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace postwarden {

class LineAssembler {
  public:
    enum class Result { Incomplete, Command, TooLong };

    void append(const char* data, size_t size);
    // The next command from the bytes held, judged against limit (bytes);
    // out receives it without its final CR LF.
    Result next(size_t limit, std::string& out);
    // Bytes held that no command has taken yet.
    size_t pending() const { return held_.size() - read_; }

  private:
    void take(const char* data, size_t size, size_t limit);
    void startDropping();
    void trimTo(size_t keep);

    std::string held_;      // received bytes not yet scanned
    size_t read_ = 0;       // scan position in held_
    std::string command_;   // the command so far (its tail only while dropping)
    size_t literalEnd_ = 0; // command_ up to here is literal data, never syntax
    uint64_t literalLeft_ = 0;
    bool dropping_ = false;
};

} // namespace postwarden

#endif
