/*
 * library.h - Radwarden's process-wide state: its start-up, its dictionary,
 * debug log, local addresses and packet identifier counter (Radwarden's own
 * sources only).
 *
 * Start-up runs once per process, when the library is loaded and at the
 * first call of any export, whichever comes first; Library() runs it and
 * hands out the state, which lives until the process ends.
 */
#ifndef RADWARDEN_LIBRARY_H
#define RADWARDEN_LIBRARY_H

#include <atomic>
#include <string>

#include "radius/radwarden/dictionary.h"
#include "radius/radwarden/socket.h"
#include "support/postkit/clogger.h"

namespace radwarden {

// Start-up status beyond the dictionary's 1-4: the library's own folder is unknown.
constexpr WORD kNoLibraryFolder = 5;

struct LibraryState {
    LibraryState() : dictionary(log) {}
    CLogger log;
    RadiusDictionary dictionary;
    std::string version;      // empty: this build has no version resource to read
    LocalAddressList local{}; // network order
    std::atomic<unsigned> nextIdentifier{0};
    std::atomic<bool> firstRequest{true};
    WORD startup = 0; // 0, or why the start-up failed
};

LibraryState& Library();

} // namespace radwarden

#endif
