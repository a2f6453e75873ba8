// spool_peer.h - what the spool tests and their helper process
// (postkit_spool_peer) agree on: the spool writer's steps the helper stops
// at, and the message it writes.
#ifndef MERVANE_POSTKIT_SPOOL_PEER_H
#define MERVANE_POSTKIT_SPOOL_PEER_H

#include <string>

enum SpoolPeerStep {
    kSpoolPeerBegun,             // the message file made, empty
    kSpoolPeerAppending,         // half of the message appended
    kSpoolPeerAppended,          // the whole message appended
    kSpoolPeerRecipientsBegun,   // "<id>.RCO" made, empty
    kSpoolPeerRecipientsPart,    // its message block written
    kSpoolPeerRecipientsWritten, // its recipient written too
    kSpoolPeerHeld,              // committed with SPOOL_COMMIT_HOLD
    kSpoolPeerRenamed,           // published, the folder not synced yet
    kSpoolPeerCommitted,         // the commit answered
    kSpoolPeerSyncingAlone,      // committing alone in a group: its folder
                                 // synced, its files' syncs maybe not ended
    kSpoolPeerSteps
};

// A stored message of 200 KiB (the writer appends it in two halves), ending
// with the end-of-data line.
inline std::string SpoolPeerMessage() {
    std::string text = "Subject: peer\r\n\r\n";
    std::string line(78, 'x');
    while (text.size() < 200 * 1024)
        text += line + "\r\n";
    return text + ".\r\n";
}

#endif
