/*
 * text_file.h - the text files the editors import and export: UTF-8 lines,
 * read with LF or CRLF ends, written with CRLF through a temporary file
 * renamed into place (a failed export leaves the old file whole).
 *
 * Who includes it: the table and mask-list models, their tests. Threads: the
 * caller's. Errors: in the answer, never thrown.
 */
#ifndef MERVANE_ADMIN_HELMPANES_MODEL_TEXT_FILE_H
#define MERVANE_ADMIN_HELMPANES_MODEL_TEXT_FILE_H

#include <string>
#include <vector>

#include "platform/win32.h"

namespace helmpanes {

struct TextFileResult {
    enum Kind { Ok, CannotOpen, IoError } kind = Ok;
    DWORD code = 0; // the system's error for IoError
    bool ok() const { return kind == Ok; }
};

// The lines of the file without their line ends.
TextFileResult ReadTextLines(const std::string& path, std::vector<std::string>* lines);
// Each line followed by CR LF.
TextFileResult WriteTextLines(const std::string& path, const std::vector<std::string>& lines);
// "Cannot open file" or "File I/O error %1 encountered."; "" for Ok.
std::string TextFileMessage(const TextFileResult& result);

// Blanks (isspace) cut at both ends.
std::string TrimBlanks(const std::string& text);

} // namespace helmpanes

#endif
