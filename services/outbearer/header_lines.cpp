// Reading a message's header block as logical lines, continuations joined.
#include "services/outbearer/message_text.h"

#include <cstdio>
#include <optional>
#include <string>

namespace outbearer {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

bool isEmptyLine(const std::string& line) {
    return line.empty() || line == "\n" || line == "\r" || line == "\r\n";
}

// The next byte of the stream, a NUL read as a blank: a header is text, and
// the lines read here end as C strings in new messages, where a NUL would cut
// the header short. EOF at the end or on a read error.
int getByte(FILE* stream) {
    int c = getc_unlocked(stream); // a stream here belongs to one thread
    return c == '\0' ? ' ' : c;
}

// One physical line, its line break kept, every byte of it read (a NUL does
// not end it); false on a read error. At the end of the stream the line is
// empty.
bool readPhysicalLine(FILE* stream, std::string* line) {
    line->clear();
    for (int c; (c = getByte(stream)) != EOF;) {
        line->push_back(static_cast<char>(c));
        if (c == '\n')
            return true;
    }
    return !std::ferror(stream);
}

// One logical header line: a physical line and the lines after it that begin
// with a blank or a tab, line breaks kept. An empty line comes back as it is.
std::optional<std::string> readHeaderLine(FILE* stream) {
    std::string line;
    if (!readPhysicalLine(stream, &line))
        return std::nullopt;
    if (isEmptyLine(line))
        return line;
    for (;;) {
        int next = std::getc(stream);
        if (next == EOF)
            break;
        std::ungetc(next, stream);
        if (!isBlank(next == '\0' ? ' ' : static_cast<char>(next)))
            break;
        std::string more;
        if (!readPhysicalLine(stream, &more))
            return std::nullopt;
        line += more;
    }
    if (std::ferror(stream))
        return std::nullopt;
    return line;
}

} // namespace

bool ReadHeaderLines(FILE* stream, const std::function<void(std::string&)>& visit) {
    for (;;) {
        std::optional<std::string> line = readHeaderLine(stream);
        if (!line)
            return false;
        std::erase(*line, '\r');
        if (line->empty() || *line == "\n")
            return true; // the end of the stream or of the header
        visit(*line);
    }
}

} // namespace outbearer
