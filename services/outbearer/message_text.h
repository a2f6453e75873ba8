/*
 * message_text.h - what the delivery agent reads and writes of a message's
 * text: header lines and fields, dot-stuffed copies, new messages queued from
 * a body, and the marks of automatic and list mail.
 *
 * Who includes it: the sources of services/outbearer (lists included) and
 * their tests. Threads: any; nothing here keeps state.
 *
 * Errors: BOOL routines answer FALSE with the Win32 code in the last error.
 */
#ifndef MERVANE_OUTBEARER_MESSAGE_TEXT_H
#define MERVANE_OUTBEARER_MESSAGE_TEXT_H

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mervane.h"
#include "services/outbearer/crlf_writer.h"

namespace outbearer {

/* ---- Message texts (message_text.cpp) --------------------------------------- */
/* (header_lines.cpp) Calls visit with each logical header line from the
 * stream's position: a line and the lines after it that begin with a blank
 * or a tab, joined with their line feeds, carriage returns removed. Every
 * byte stays on its line: a NUL comes back as a blank and never ends or
 * joins lines. The one reader of header lines in the agent. Stops
 * after the empty line that ends the header (the stream is then at the first
 * body line) or at the end of the stream; false on a read error. */
bool ReadHeaderLines(FILE* stream, const std::function<void(std::string&)>& visit);
/* The fields of a message's header, each the text after the colon and its
 * blanks, line feed included; a later field of the same name wins; absent
 * fields stay unset. */
struct HeaderFields {
    std::optional<std::string> From, To, Cc, ReplyTo, Subject, Sender;
};
/* FALSE when the file cannot be opened or read. */
BOOL ReadMessageHeaderFields(const std::string& path, HeaderFields* fields);
/* Removes every c from text in place; answers its end. */
char* RemoveCharacter(char* text, char c);
/* The file's lines, each given its line feed and dot-stuffed, written to out.
 * FALSE when the file cannot be opened (or the open descriptor given to
 * CopyTextFdDotStuffed cannot be read). */
BOOL CopyTextDotStuffed(const std::string& path, CrlfWriter& out);
BOOL CopyTextFdDotStuffed(int fd, CrlfWriter& out);
/* A stored message's lines from fd's position up to its end line (a "."
 * alone), still dot-stuffed, written to out: at most kMaxCopiedMessageBytes
 * of them, then a line saying the rest is left out, so that no copy the
 * agent sends back is as big as what it was sent. FALSE on a read error
 * (the last error set; what was read is written). */
inline constexpr size_t kMaxCopiedMessageBytes = 256 * 1024;
BOOL CopyStoredMessage(int fd, CrlfWriter& out);
/* Queues the dot-stuffed body in fd (rewound first) as a new message in
 * "incoming"; sender and extraHeaders (whole CRLF lines) may be NULL. */
BOOL QueueTempFileMessage(int fd, const char* to, const char* from, const char* subject,
                          const char* returnPath, const char* sender = nullptr,
                          const char* extraHeaders = nullptr);
/* The header line every automatic message of the agent carries. */
inline constexpr const char* kAutoRepliedHeader = "Auto-Submitted: auto-replied\r\n";
/* What marks a message as automatic or list mail (RFC 3834). */
struct AutomaticMarks {
    bool AutoSubmitted = false;  /* Auto-Submitted other than "no" */
    bool BulkPrecedence = false; /* Precedence bulk, junk or list */
    bool ListField = false;      /* List-Id or another List- field */
    bool Report = false;         /* Content-Type multipart/report */
};
/* FALSE when the file cannot be read. */
BOOL ReadAutomaticMarks(const std::string& path, AutomaticMarks* marks);
/* The field values that mark automatic mail, blanks around them ignored: an
 * Auto-Submitted other than "no" (comments or parameters may follow "no"), a
 * Precedence of bulk, junk or list. */
bool IsAutoSubmittedValue(std::string_view value);
bool IsBulkPrecedenceValue(std::string_view value);
/* The senders automatic answers never go to, read from a header value or an
 * envelope address. List server: the first address begins with "owner-" or
 * its local part is longer than 8 characters and ends with "-request";
 * mailer daemon: the first address's local part is MAILER-DAEMON (any case). */
bool IsListServerAddress(const char* text);
bool IsMailerDaemonAddress(const char* text);

} // namespace outbearer

#endif
