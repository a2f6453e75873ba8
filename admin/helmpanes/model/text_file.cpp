// Import and export files of the table editors.
#include "admin/helmpanes/model/text_file.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "platform/fd_io.h"

namespace helmpanes {

namespace {

// Errors that mean the file could not be opened or made at all.
bool isOpenError(DWORD code) {
    // WriteTextLines turns these codes into CannotOpen; any other code is reported with its number
    // as an I/O error.
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
           code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_NAME;
}

} // namespace

TextFileResult ReadTextLines(const std::string& path, std::vector<std::string>* lines) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {TextFileResult::CannotOpen, 0};
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // Taken before close, which may change errno.
            DWORD code = Win32FromErrno(errno);
            close(fd);
            return {TextFileResult::IoError, code};
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    // Cleared only once the whole file has been read, so a failed open or read leaves the caller's
    // list as it was.
    lines->clear();
    size_t start = 0;
    // The text "a\r\n\nb" gives "a", "" and "b". A newline at the very end adds no empty line,
    // since start then equals the size and the loop stops.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline runs to the end of the text; start then passes the size
        // and ends the loop.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines->push_back(std::move(line));
        start = end + 1;
    }
    return {};
}

TextFileResult WriteTextLines(const std::string& path, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    if (MvReplaceFile(path.c_str(), nullptr, 0644, text.data(), text.size()))
        return {};
    DWORD code = GetLastError();
    return {isOpenError(code) ? TextFileResult::CannotOpen : TextFileResult::IoError, code};
}

std::string TextFileMessage(const TextFileResult& result) {
    switch (result.kind) {
    case TextFileResult::Ok:
        return {};
    case TextFileResult::CannotOpen:
        return "Cannot open file";
    case TextFileResult::IoError:
        break;
    }
    return "File I/O error " + std::to_string(result.code) + " encountered.";
}

std::string TrimBlanks(const std::string& text) {
    size_t first = 0, last = text.size();
    // The cast matters for UTF-8: a byte above 0x7F can be negative as a plain char, which isspace
    // must not be given. For an all-blank text first reaches last and the result is empty.
    while (first < last && std::isspace(static_cast<unsigned char>(text[first])))
        ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1])))
        --last;
    return text.substr(first, last - first);
}

} // namespace helmpanes
