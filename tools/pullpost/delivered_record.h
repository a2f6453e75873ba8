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
 * received (hex), "#" and its rank when the same digest came earlier in the
 * run, and ":" and the server's UIDL when it gives a usable one. A UIDL alone
 * is no key: servers reuse them (some number their messages) and give the
 * same one to several messages.
 *
 * A message's entry also holds "<size=N>", its size by LIST when it was
 * handed on: a later run that finds the same UIDL with the same size, once
 * only in the listing and in the record, knows the message without fetching
 * it again. Entries of an older record have none: such a message is fetched
 * once more (and recognised by its digest) before it is known so.
 *
 * A message that a session could not finish (the run's time limit, a cut
 * connection, an answer past the largest size) has an entry "cut:<size>" or
 * "cut:<size>:<UIDL>" with the number of times, so that later runs fetch it
 * after the others: it never holds them up again.
 *
 * File: "<root>/pullpost/<MD5 of host and user, hex>", mode 0600, lines
 * "<key> <address>" (the key never holds a blank; the address is the rest of
 * the line). A run appends the entries it makes as it goes (a cut last line
 * is no entry), syncs them before it ends the session, and replaces the file
 * whole (fd_io.h) when it dropped entries, so a crash leaves the old record
 * or the new one. Entries go when their message is gone: deleted by a
 * session its QUIT confirmed, or no longer listed by the server. Only one
 * run at a time works on a mailbox (lockMailbox), so only one writes it.
 */
#ifndef MERVANE_TOOLS_PULLPOST_DELIVERED_RECORD_H
#define MERVANE_TOOLS_PULLPOST_DELIVERED_RECORD_H

#include <chrono>
#include <map>
#include <set>
#include <string>

namespace pullpost {

class DeliveredRecord {
  public:
    ~DeliveredRecord();

    // The entry of a message nobody waits for any more.
    static constexpr const char* kWhole = "<>";

    // Reads the record of host and user from the root, whatever its size;
    // false (last error set) when it exists but cannot be read: taken for
    // empty, it would have every message handed on again.
    bool load(const std::string& host, const std::string& user);
    bool empty() const { return entries_.empty(); }
    // What load found worth saying on stderr (a record grown large), or "".
    const std::string& notice() const { return notice_; }
    const std::map<std::string, std::set<std::string>>& entries() const { return entries_; }

    // The addresses settled for key (none when it has no entry).
    const std::set<std::string>& settled(const std::string& key) const;
    bool whole(const std::string& key) const { return settled(key).count(kWhole) != 0; }
    // Adds addresses to key's entry and appends them to the file at once;
    // false (last error set) when they could not be written.
    bool add(const std::string& key, const std::set<std::string>& addresses);
    void drop(const std::string& key);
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
    bool openJournal();

    std::string path_, notice_;
    std::map<std::string, std::set<std::string>> entries_;
    bool changed_ = false;  // entries dropped: the file must be replaced
    bool cutLine_ = false;  // the file ends inside a line
    int journal_ = -1;      // the file, opened for appending
    bool unsynced_ = false; // appended since the last sync
    std::chrono::steady_clock::time_point lastSync_{};
};

// The pseudo-address of a message's size by LIST in its entry.
inline std::string sizeTag(const std::string& size) {
    return "<size=" + size + ">";
}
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

} // namespace pullpost

#endif
