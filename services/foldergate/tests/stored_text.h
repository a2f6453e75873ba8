/*
 * stored_text.h - messages as the receiver stores them, for the IMAP4
 * server's tests (tests only): the parser's and the FETCH tests' seeds.
 */
#ifndef MERVANE_FOLDERGATE_TESTS_STORED_TEXT_H
#define MERVANE_FOLDERGATE_TESTS_STORED_TEXT_H

#include <string>

namespace fgtest {

// Dot-stuffed, with the terminating line, as the receiver writes a message.
inline std::string stuff(const std::string& text) {
    std::string out;
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && c == '.')
            out += '.';
        out += c;
        lineStart = c == '\n';
    }
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0)
        out += "\r\n";
    return out + ".\r\n";
}

} // namespace fgtest

#endif
