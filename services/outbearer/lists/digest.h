/*
 * digest.h - the digest of a mailing list: postings collected in the digest
 * list's directory ("<list>-digest") and sent, once per period or when too
 * large, as one plain-text message to the digest list's members.
 *
 * Who includes it: the list server's sources and their tests. Everything
 * runs on the queue thread under the digest list directory's lock.
 *
 * Files in the digest list's directory (CR LF lines, appended with O_APPEND):
 *   digest.txt    the digest body, dot-stuffed; per entry: an empty line,
 *                 ".." D ".", "| Message " number (10 wide) 50 blanks "|",
 *                 "'" D "'", the Subject, From and Date lines the posting
 *                 has, an empty line, its body lines, an empty line. D is
 *                 ten groups of six "-" joined by blanks (69 characters).
 *   dcontent.txt  the table of contents: "Message %3u: <subject>", then
 *                 "             from <from>" when there is one, then an
 *                 empty line.
 *   digest.start  the start of the period: decimal seconds since 1970 and
 *                 CR LF, replaced by rename. It is written whenever
 *                 digest.txt is created; a digest.txt without it starts its
 *                 period at the first look.
 * An entry is written by one write and cut back (ftruncate) when the write
 * or the read of the posting fails, so digest.txt never holds a partial
 * entry; dcontent.txt follows only a complete one.
 *
 * Errors: the functions answer false and leave the files as they were.
 */
#ifndef MERVANE_OUTBEARER_LISTS_DIGEST_H
#define MERVANE_OUTBEARER_LISTS_DIGEST_H

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "mervane.h"

namespace outbearer {

inline constexpr const char* kDigestFile = "digest.txt";
inline constexpr const char* kDigestContentsFile = "dcontent.txt";
inline constexpr const char* kDigestStartFile = "digest.start";

/* An optional count and a unit letter ("H" hours, "D" days, "M" months of
 * 31 days), any case, white space allowed before each. No count or a count
 * beginning with "0" means one day; a missing or unknown unit means days. */
void ParseDigestFrequency(std::string_view text, char* unit, DWORD* count);

/* The period start of the digest in directory; nullopt when digest.start is
 * missing or unreadable. WriteDigestStart replaces it (temporary file,
 * fsync, rename). */
std::optional<time_t> ReadDigestStart(const std::string& directory);
bool WriteDigestStart(const std::string& directory, time_t start);

/* Whether the digest in directory is due at now: digest.txt exists and its
 * period began before the start of the current hour, day or month less
 * (count - 1) periods, or maxMessageSize is nonzero and digest.txt is
 * larger. A digest.txt without a period start gets one (now); a start
 * ahead of now, a wrong clock's, is brought back to now. */
bool IsDigestDueAt(const std::string& directory, std::string_view frequency, DWORD maxMessageSize,
                   time_t now);

/* The head of entry number (items up to the empty line before the body) and
 * its table-of-contents lines; a missing value is left out. */
std::string FormatDigestEntryHead(DWORD number, const std::optional<std::string>& subject,
                                  const std::optional<std::string>& from,
                                  const std::optional<std::string>& date);
std::string FormatDigestContents(DWORD number, const std::optional<std::string>& subject,
                                 const std::optional<std::string>& from);

/* Appends the posting (a message file) to the digest in directory as entry
 * number, then its contents lines; digest.txt is created (with its period
 * start, now) when missing. False, with digest.txt as before, on any error. */
bool AppendDigestEntry(const std::string& directory, DWORD number, const std::string& posting,
                       time_t now);

/* The digest's message body in the message-file form (dot-stuffed, ended by
 * the "." line), written to fd: dcontent.txt dot-stuffed when withContents,
 * then digest.txt. *empty tells that digest.txt gave no line. False on a
 * read or write error or when digest.txt cannot be opened. */
bool WriteDigestBody(const std::string& directory, bool withContents, int fd, bool* empty);

/* The digest's subject: the period start formatted by strftime (C locale)
 * with subjectFormat, or "Digest from %m/%d/%Y %H:%M:%S" when it is empty;
 * "Digest" when the time cannot be formatted. */
std::string DigestSubjectText(std::string_view subjectFormat, time_t start);

/* After a digest went out: removes digest.txt and dcontent.txt and starts
 * a new period with an empty digest.txt at now. */
bool ResetDigestFiles(const std::string& directory, time_t now);

} // namespace outbearer

#endif
