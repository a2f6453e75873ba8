/*
 * directives.h - the message directives of auto-replies and list texts:
 * %% %TIME %DATE %ADDRESS %INCLUDE(file) %EXECUTE(command) expanded into a
 * dot-stuffed body.
 *
 * Who includes it: auto-reply, the wiring that hands it to the list server,
 * and their tests.
 */
#ifndef MERVANE_OUTBEARER_LOCAL_DIRECTIVES_H
#define MERVANE_OUTBEARER_LOCAL_DIRECTIVES_H

#include <cstdint>
#include <string>

#include "services/outbearer/crlf_writer.h"

namespace outbearer {

/* ---- Message directives (directives.cpp) -------------------------------------
 * %% %TIME %DATE %ADDRESS %INCLUDE(file) %EXECUTE(command), any case, expanded
 * into a dot-stuffed body. With a base directory (an untrusted owner) an
 * include names a plain file of that directory only and %EXECUTE is written as
 * it stands. Failures write placeholders; nothing here stops a message. Runs
 * on the queue thread; a command is killed after the execute time-out. */
void ExpandDirectives(const char* text, const char* address, const char* baseDirectory,
                      CrlfWriter& out);
/* The same with the base directory held open (a mailbox's INBOX, which its
 * user may swap for a link): includes are looked up from the descriptor. */
void ExpandDirectivesIn(const char* text, const char* address, int baseFolder, CrlfWriter& out);
/* cursor at a "%": true when a directive was handled (cursor then after it). */
bool ExpandDirective(const char** cursor, bool* lineStart, const char* address,
                     const char* baseDirectory, CrlfWriter& out);
/* The file name of an include (at most 260 characters; with a base directory
 * its backslashes are left out): the name within the base directory, or the
 * path as written when there is none. */
std::string ParseIncludeArgument(const char** cursor, const char* baseDirectory);
/* The command line of an execute (at most 260 characters written), each
 * %ADDRESS a reference to the address without ";,<>&|", which the shell takes
 * as data in any quoting (command_template.h); *length, when asked for, is
 * the command's length with the address written in. */
std::string ParseExecuteArgument(const char** cursor, const char* address,
                                 size_t* length = nullptr);
/* Test hook: the execute time-out (0: the default, 60 s). */
void SetExecuteTimeout(int64_t ms);

} // namespace outbearer

#endif
