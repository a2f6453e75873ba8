/*
 * delivered_record.h - which recipients of a message left on the POP3 server
 * already have it (private to Pullpost).
 *
 * A message is deleted on the server only once every recipient was accepted
 * by the receiver or refused for good. One that waits for a deferred
 * recipient is fetched again by the next run, which must hand it on to the
 * waiting recipients only: this record keeps, per mailbox (POP3 host and
 * user), each such message's key and the addresses settled for it, so that
 * nobody gets a second copy or a second failure notice.
 *
 * File: "<root>/pullpost/<MD5 of host and user, hex>", mode 0600, lines
 * "<key> <address>" (the key never holds a blank; the address is the rest of
 * the line). It is replaced whole (fd_io.h), so a crash leaves the old record
 * or the new one. A key is the server's UIDL ("uid:" and the id) or, from a
 * server without UIDL, the MD5 of the message as received ("md5:" and hex).
 *
 * Entries go when their message is gone: deleted by this run (the QUIT
 * confirmed), or no longer on the server when a run saw every message.
 */
#ifndef MERVANE_TOOLS_PULLPOST_DELIVERED_RECORD_H
#define MERVANE_TOOLS_PULLPOST_DELIVERED_RECORD_H

#include <map>
#include <set>
#include <string>

namespace pullpost {

class DeliveredRecord {
  public:
    // Reads the record of host and user from the root; an unreadable one is
    // empty (the messages are then handed to all their recipients again).
    void load(const std::string& host, const std::string& user);
    bool empty() const { return entries_.empty(); }

    // The addresses settled for key (none when it has no entry).
    const std::set<std::string>& settled(const std::string& key) const;
    // Replaces key's addresses; an empty set drops the entry.
    void set(const std::string& key, const std::set<std::string>& addresses);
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

    // Writes the record when it changed; false (last error set) when it could not.
    bool save();

  private:
    std::string path_;
    std::map<std::string, std::set<std::string>> entries_;
    bool changed_ = false;
};

// Whether a UIDL id can be a key: 1 to 70 printable characters, no blank.
bool usableUid(const std::string& uid);

} // namespace pullpost

#endif
