// The digest files: entries appended to digest.txt and dcontent.txt, and the
// digest message's body made from them.
#include "services/outbearer/lists/digest.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd_io.h"
#include "postkit_spool.h"
#include "services/outbearer/crlf_writer.h"
#include "services/outbearer/lists/header_list.h"

namespace outbearer {

namespace {

// Ten groups of six "-" joined by blanks.
const std::string kSeparator =
    "------ ------ ------ ------ ------ ------ ------ ------ ------ ------";

// One piece of a line, at most max bytes, its line feed included; the piece
// is empty at the end of the stream.
std::string readPiece(FILE* stream, size_t max) {
    std::string piece;
    int c;
    // A line longer than max comes back over several calls, and of its pieces just the last ends
    // in a line feed. The result is empty after a read error too, so callers ask ferror once their
    // loop has ended.
    while (piece.size() < max && (c = std::getc(stream)) != EOF) {
        piece += static_cast<char>(c);
        if (c == '\n')
            break;
    }
    return piece;
}

bool atEnd(FILE* stream) {
    int c = std::getc(stream);
    if (c == EOF)
        return true;
    std::ungetc(c, stream);
    return false;
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

std::optional<std::string> headerValue(const HeaderList& list, const char* name) {
    if (!GetHeaderValue(list, name, 1))
        return std::nullopt;
    return TrimmedHeaderValue(list, name, 1);
}

} // namespace

std::string FormatDigestEntryHead(DWORD number, const std::optional<std::string>& subject,
                                  const std::optional<std::string>& from,
                                  const std::optional<std::string>& date) {
    char numberLine[80];
    // The number has ten places, enough for the largest DWORD, so the line is 10 + 10 + 50 + 1 =
    // 71 characters, as wide as the quoted separator (69 + 2).
    std::snprintf(numberLine, sizeof numberLine, "| Message %-10u%50s|\r\n", number, "");
    // The first dot is stuffing: digest.txt is copied into the message as it stands, so a line
    // meant to begin with one dot is stored with two.
    std::string head = "\r\n.." + kSeparator + ".\r\n" + numberLine + "'" + kSeparator + "'\r\n";
    std::string fields;
    if (subject)
        fields += "Subject: " + *subject + "\n";
    if (from)
        fields += "From:    " + *from + "\n";
    if (date)
        fields += "Date:    " + *date + "\n";
    fields += "\n";
    AppendCrlf(&head, fields); // folded values keep their folds, in CR LF
    return head;
}

std::string FormatDigestContents(DWORD number, const std::optional<std::string>& subject,
                                 const std::optional<std::string>& from) {
    char prefix[32];
    // Number 7 gives "Message   7: ", 13 characters like the indent of the "from" line below, so
    // sender and subject line up as far as number 999.
    std::snprintf(prefix, sizeof prefix, "Message %3u: ", number);
    std::string text = prefix + subject.value_or("") + "\n";
    if (from)
        text += "             from " + *from + "\n";
    text += "\n";
    std::string out;
    AppendCrlf(&out, text);
    return out;
}

// Builds the whole entry in memory before it opens digest.txt, so a posting that cannot be read
// leaves the file untouched. The caller must hold the directory's lock: the size taken by fstat is
// the point to cut back to, and an entry another writer appended after it would be cut off too.
bool AppendDigestEntry(const std::string& directory, DWORD number, const std::string& posting,
                       time_t now) {
    std::unique_ptr<FILE, FileCloser> in(std::fopen(posting.c_str(), "rbe"));
    if (!in)
        return false;
    HeaderList headers;
    if (!LoadMessageHeaders(in.get(), &headers))
        return false;
    std::optional<std::string> subject = headerValue(headers, "Subject:");
    std::optional<std::string> from = headerValue(headers, "From:");
    std::string entry = FormatDigestEntryHead(number, subject, from, headerValue(headers, "Date:"));
    for (;;) {
        std::string piece = readPiece(in.get(), 2047);
        if (piece.empty())
            break;
        // A lone dot is dropped when nothing follows it; copied, it would end the digest message
        // right after this entry.
        if ((piece == ".\n" || piece == ".\r\n") && atEnd(in.get()))
            break; // the end-of-data line
        AppendCrlf(&entry, piece);
    }
    if (std::ferror(in.get()))
        return false;
    AppendCrlf(&entry, "\n");

    std::string path = directory + "/" + kDigestFile;
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
    // O_EXCL tells a file created here from one already there: a new one begins its period now,
    // while an existing one, such as the empty file ResetDigestFiles leaves, keeps the start it
    // has.
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
    bool created = fd >= 0;
    if (!created && errno == EEXIST)
        fd = ::open(path.c_str(), flags);
    if (fd < 0)
        return false;
    if (created)
        WriteDigestStart(directory, now);
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    // One write keeps the entry whole; whatever part of it a failed write left
    // is cut away again.
    if (ok && !(MvWriteAll(fd, entry.data(), entry.size()) && ::fsync(fd) == 0)) {
        int error = errno;
        if (::ftruncate(fd, st.st_size) == 0)
            ::fsync(fd);
        errno = error;
        ok = false;
    }
    ::close(fd);
    if (!ok)
        return false;

    // The table comes second and its failure still answers true: the entry is already in
    // digest.txt, and false would make AppendToDigest give its number to the next posting as well.
    std::string contents = directory + "/" + kDigestContentsFile;
    int cfd = ::open(contents.c_str(), flags | O_CREAT, 0600);
    if (cfd >= 0) {
        struct stat cst {};
        bool cok = ::fstat(cfd, &cst) == 0;
        std::string table = FormatDigestContents(number, subject, from);
        if (cok && !(MvWriteAll(cfd, table.data(), table.size()) && ::fsync(cfd) == 0))
            (void)!::ftruncate(cfd, cst.st_size);
        ::close(cfd);
    }
    return true;
}

bool WriteDigestBody(const std::string& directory, bool withContents, int fd, bool* empty) {
    *empty = true;
    std::unique_ptr<FILE, FileCloser> digest(
        std::fopen((directory + "/" + kDigestFile).c_str(), "rbe"));
    if (!digest)
        return false;
    CrlfWriter out(fd);
    if (withContents) {
        std::unique_ptr<FILE, FileCloser> contents(
            std::fopen((directory + "/" + kDigestContentsFile).c_str(), "rbe"));
        // A missing table (a crash between the two appends) leaves it out.
        if (contents) {
            // A table line over 1022 bytes becomes several lines, since a piece without a line
            // feed is given one; that is why the dot check is made per piece and not per input
            // line.
            for (std::string piece; !(piece = readPiece(contents.get(), 1022)).empty();) {
                if (piece[0] == '.')
                    out.put('.');
                out.write(piece);
                if (piece.back() != '\n')
                    out.put('\n');
            }
            if (std::ferror(contents.get()))
                return false;
        }
    }
    for (std::string piece; !(piece = readPiece(digest.get(), 2047)).empty();) {
        *empty = false;
        out.write(piece);
    }
    if (std::ferror(digest.get()))
        return false;
    out.write("\n.\n");
    return out.flush();
}

bool ResetDigestFiles(const std::string& directory, time_t now) {
    std::string digest = directory + "/" + kDigestFile;
    std::string contents = directory + "/" + kDigestContentsFile;
    // digest.txt goes first: if it cannot be removed, the table that belongs to it stays too. A
    // file already missing is no error.
    if (::unlink(digest.c_str()) != 0 && errno != ENOENT)
        return false;
    ::unlink(contents.c_str());
    // With this empty file in place the next AppendDigestEntry finds an existing digest.txt, so
    // the period counts from now and not from the first posting after the reset.
    int fd = ::open(digest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0)
        ::close(fd);
    WriteDigestStart(directory, now);
    return SpoolSyncDirectory(directory.c_str());
}

} // namespace outbearer
