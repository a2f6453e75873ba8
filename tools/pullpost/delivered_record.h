/*
 * delivered_record.h - which messages still on the POP3 server were handed
 * on already, and to whom (private to Pullpost).
 *
 * A message is deleted on the server only once every recipient was accepted
 * by the receiver or refused for good, and the deletion counts only when the
 * session ends with QUIT. A message that waits for a deferred recipient, or
 * whose deletion did not count (a cut session, a refused DELE, -r), is
 * fetched again by a later run, which must hand it on to the recipients
 * still waiting only, or to nobody: this record keeps, per mailbox (POP3 host
 * and user), each such message's key and the addresses settled for it, or
 * kWhole once nobody waits for it.
 *
 * A key stands for one message only: "md5:", the MD5 of the message as
 * received (hex) without the status header fields a server that keeps mail
 * in an mbox adds to what it sent (statusField; older runs took the digest
 * of the message whole, which stays recognised), "#" and its rank when the
 * same digest came earlier in the run under the same UIDL, and ":" and the
 * server's UIDL when it gives a usable one. A UIDL alone is no key: servers
 * reuse them (some number their messages), give the same one to several
 * messages, and give every message a new one when their index is rebuilt.
 * An entry stands for one message on the server, not for every message with
 * its bytes (an alert sent again is a new message). It passes to a message
 * with its digest under another UIDL only once a run saw the server
 * renumber: none of the record's UIDLs listed, and no fewer messages than
 * it holds entries (the entries are then marked kRenumbered, so that a run
 * cut short leaves the rest to the next), or message numbers shifted. Each
 * entry passes to one message at most (of N identical messages handed on,
 * the N+1th is new), its old key voided in the same write.
 *
 * A message whose DELE was confirmed but whose QUIT got no answer may be
 * gone: its entry is marked kDeleted and passes to no other message; under
 * a UIDL that can name another message (message numbers, one listed
 * twice, none) it is handed on again rather than deleted unseen.
 *
 * With -r, a message whose UIDL the server lists once and names exactly one
 * entry here that is whole is taken for that message without fetching it,
 * whatever its size now (a server may add status headers to a message it
 * keeps); UIDLs that are the messages' numbers only while the message's
 * size by LIST is the one kept here ("<size=N>", no address) and no other
 * message showed them moved. Without -r no message is deleted on that
 * ground: only once this run fetched it and its digest is whole here.
 *
 * A message that a session gave up (the run's time limit, a stop asked for,
 * a cut connection, an answer past the largest size) has an entry "cut:<size>" or
 * "cut:<size>:<UIDL>" with the number of times, so that later runs fetch it
 * after the others: it never holds them up again.
 *
 * File: "<root>/pullpost/<MD5 of the mailbox, hex>", the mailbox being the
 * server's key (serverKey: an address in its canonical form, a name
 * case-folded, the port as a number) and the user, as the lock file beside it
 * is named; older runs named it by the -h text as given, or by the host
 * case-folded as written, and the user, and load takes such a record in. A
 * record or lock that is no regular file (a FIFO) is refused at once, never
 * waited on. Mode 0600, lines
 * "<key> <address>" (the key never holds a blank; the address is the rest of
 * the line). A run appends the entries it makes as it goes (a cut last line
 * is no entry), syncs them before it ends the session, and replaces the file
 * whole (fd_io.h) when it dropped entries, so a crash leaves the old record
 * or the new one. Before a message is handed on, room for its entries is set
 * aside in the file (reserve): a run that cannot record what it hands on
 * hands nothing on. Entries go when their message is gone: deleted by a
 * session its QUIT confirmed, not met by a run that looked at every message,
 * or (a run that did not) under a UIDL the server no longer lists, unless
 * that run met messages under new UIDLs. Only one
 * run at a time works on a mailbox (lockMailbox), so only one writes it.
 */
#ifndef MERVANE_TOOLS_PULLPOST_DELIVERED_RECORD_H
#define MERVANE_TOOLS_PULLPOST_DELIVERED_RECORD_H

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace pullpost {

// The entry item that keeps a message's size by LIST.
inline std::string sizeItem(const std::string& size) {
    return "<size=" + size + ">";
}

class DeliveredRecord {
  public:
    ~DeliveredRecord();

    // The entry of a message nobody waits for any more.
    static constexpr const char* kWhole = "<>";
    // Marks: its DELE was confirmed but no answer to QUIT came, so the
    // message may be gone; its UIDL went in a renumbering the server was
    // seen to make, so it may pass to its message under a new UIDL; the
    // entry passed to another key (what came before this line is void).
    static constexpr const char* kDeleted = "<deleted>";
    static constexpr const char* kRenumbered = "<renumbered>";
    static constexpr const char* kGone = "<gone>";

    // Reads the record of mailbox (as lockMailbox names it) from the root,
    // whatever its size, with what older runs kept under the names in
    // legacy; false (last error set) when one exists but cannot be read
    // (or is no regular file): taken for empty, it would have every message
    // handed on again.
    bool load(const std::string& mailbox, const std::vector<std::string>& legacy);
    bool empty() const { return entries_.empty(); }
    // The record's file ("" before load, or without a root).
    const std::string& path() const { return path_; }
    // What load found worth saying on stderr (a record grown large), or "".
    const std::string& notice() const { return notice_; }
    const std::map<std::string, std::set<std::string>>& entries() const { return entries_; }

    // The addresses settled for key (none when it has no entry).
    const std::set<std::string>& settled(const std::string& key) const;
    bool whole(const std::string& key) const { return settled(key).count(kWhole) != 0; }
    // Whether key has an entry that settles something (a size or a mark
    // alone does not).
    bool holds(const std::string& key) const;
    bool marked(const std::string& key, const char* mark) const {
        return settled(key).count(mark) != 0;
    }
    // Takes item out of key's entry (the file is written anew at save).
    void unmark(const std::string& key, const std::string& item);
    // Keeps size (by LIST) as the message's under key, in place of any other.
    bool setSize(const std::string& key, const std::string& size);
    bool hasSize(const std::string& key, const std::string& size) const {
        return settled(key).count(sizeItem(size)) != 0;
    }
    // Sets room aside in the file for bytes more of entries, so that adding
    // them cannot fail for want of space; false (last error set) when there
    // is none. Where the file system sets no room aside, add alone tells.
    bool reserve(size_t bytes);
    // Adds addresses to key's entry and appends them to the file at once,
    // after the lines in before; false (last error set) when they could not
    // be written.
    bool add(const std::string& key, const std::set<std::string>& addresses,
             std::string before = "");
    void drop(const std::string& key);
    // Gives from's entry (what it settles) to key, from gone for good.
    bool move(const std::string& from, const std::string& key);
    // Drops every entry whose key keep answers false for.
    template <typename Keep> void prune(Keep keep) {
        for (auto at = entries_.begin(); at != entries_.end();) {
            if (keep(at->first)) {
                ++at;
            } else {
                at = entries_.erase(at);
                changed_ = true;
            }
        }
    }

    // Syncs what was appended; false (last error set) when it could not.
    bool sync();
    // Writes the record whole when entries were dropped, else syncs it;
    // false (last error set) when it could not.
    bool save();

  private:
    struct Counts {
        bool found = false;
        size_t lines = 0;
        off_t bytes = 0;
    };
    // Adds the entries of the file at path; journal: the one appended to.
    bool readFile(const std::string& path, bool journal, Counts& counts);
    bool openJournal();

    std::string path_, notice_;
    std::vector<std::string> legacyPaths_; // older runs' records, taken in, to go at save
    std::map<std::string, std::set<std::string>> entries_;
    bool changed_ = false;  // entries dropped: the file must be replaced
    bool cutLine_ = false;  // the file ends inside a line
    int journal_ = -1;      // the file, opened for appending
    bool unsynced_ = false; // appended since the last sync
    std::chrono::steady_clock::time_point lastSync_{};
    off_t end_ = 0, reserved_ = 0; // the journal's end, and the room set aside
    bool canReserve_ = true;
};

// The key of a message cut short, by its size by LIST and its UIDL ("" none).
inline std::string cutKey(const std::string& size, const std::string& uid) {
    return "cut:" + size + (uid.empty() ? "" : ":" + uid);
}

// Takes the lock of one mailbox (its server, port and user in one text) in
// the root's pullpost folder for as long as the process lives: the lock
// file's descriptor, or -1 (last error set) with busy when another process
// holds it, path its file.
int lockMailbox(const std::string& mailbox, std::string& path, bool& busy);

// Whether a UIDL id can be part of a key: 1 to 70 printable characters, no blank.
bool usableUid(const std::string& uid);
// The UIDL part of a key, "" when it has none.
std::string uidOfKey(const std::string& key);
// The digest part of a message's key (hex), "" for other keys.
std::string digestOfKey(const std::string& key);
// Whether a header field (its name, before the colon) is one a server that
// keeps mail in an mbox adds or changes in a message it sent: left out of
// the digest, so that the message stays the one handed on.
bool statusField(std::string_view name);

} // namespace pullpost

#endif
