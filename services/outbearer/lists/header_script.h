/*
 * header_script.h - the header script language of mailing lists: a list's
 * HeaderScript adds, removes, rewrites and cleans header fields of every
 * posting, branches on their presence or content, and can stop the
 * distribution (ABORT).
 *
 * Who includes it: the list server's sources and their tests. No shared
 * state; any thread.
 *
 * A script is parsed anew for every posting. Each command's last argument is
 * the rest of its line with the line feed, so labels and jump targets both
 * carry it. Commands: ADD template; REMOVE name; REWRITE name AS template;
 * IFPRESENT / IFABSENT name GOTO label; IFCONTAINS name text GOTO label;
 * ABORT address; CLEANFROM name text; ":label"; a line beginning with ";" is
 * a comment; any other line is invalid and leaves an
 * "X-Invalid-header-command:" field. An untrusted script jumps only forward;
 * a trusted one anywhere, at most kMaxScriptJumps times per run.
 */
#ifndef MERVANE_OUTBEARER_LISTS_HEADER_SCRIPT_H
#define MERVANE_OUTBEARER_LISTS_HEADER_SCRIPT_H

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/outbearer/lists/header_list.h"

namespace outbearer {

enum HeaderScriptCommandType : int {
    ScriptInvalid = 0,
    ScriptAdd = 1,
    ScriptRemove = 2,
    ScriptRewrite = 3,
    ScriptIfPresent = 4,
    ScriptIfAbsent = 5,
    ScriptIfContains = 6,
    ScriptLabel = 7,
    ScriptAbort = 8,
    ScriptCleanFrom = 9
};

struct HeaderScriptCommand {
    int Type = ScriptInvalid;
    /* Up to four arguments; those the command does not take are nullopt. */
    std::optional<std::string> Args[4];
};
using HeaderScript = std::vector<HeaderScriptCommand>;

/* A trusted script that jumps more often than this in one run is ended. */
inline constexpr int kMaxScriptJumps = 1000;

HeaderScript ParseHeaderScript(std::string_view text);
/* The index of the first label from `from` on whose name equals `name`,
 * ignoring case (line feeds included); nullopt when none or for an empty name. */
std::optional<size_t> FindScriptLabel(const HeaderScript& script, size_t from,
                                      std::string_view name);

enum class HeaderScriptEnd { Finished, Aborted, JumpLimit };

/* Runs the script over the header list. On ABORT, *aborted is set and the
 * address (trailing white space removed, cut to fit addressSize with its NUL)
 * goes to address. JumpLimit: a trusted script jumped kMaxScriptJumps times
 * and was ended there, the edits so far kept. now == 0: the current time. */
HeaderScriptEnd HeaderScriptInterpreter(HeaderList& list, std::string_view script, bool trusted,
                                        bool* aborted, char* address, size_t addressSize,
                                        time_t now = 0);

} // namespace outbearer

#endif
