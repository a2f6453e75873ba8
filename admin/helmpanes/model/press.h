/*
 * press.h - the writes of one OK or Apply of a property sheet, all or
 * nothing: the pages queue their writes, the sheet runs them in one hive
 * transaction on the server's product key, and the first failure rolls
 * every one of them back. Writes that leave the hive (a password kept by a
 * database or RADIUS store) run after the hive group has committed.
 *
 * Who includes it: the domain, mailbox and mail-list sheets, the server
 * property batch and their tests. Threads:
 * the caller's (hive transactions are per thread).
 */
#ifndef MERVANE_ADMIN_HELMPANES_MODEL_PRESS_H
#define MERVANE_ADMIN_HELMPANES_MODEL_PRESS_H

#include <functional>
#include <string>
#include <vector>

#include "helmhub.h"

namespace helmpanes {

class Press {
  public:
    struct Write {
        std::function<bool()> write;  // false with the last error set
        std::string failure;          // the box's prefix when it fails
        std::function<void()> landed; // after the write is final (copies updated)
    };
    void add(Write write) { hive_.push_back(std::move(write)); }
    void addOutside(Write write) { outside_.push_back(std::move(write)); }
    bool empty() const { return hive_.empty() && outside_.empty(); }

    // Runs the hive writes in one transaction, then the others in order.
    // False at the first failure, with *failure its prefix and *error its
    // code: nothing of the hive group stays when it failed there; after the
    // commit, what landed before the failing outside write stays.
    bool run(ServerHandle* server, std::string* failure, DWORD* error);

  private:
    std::vector<Write> hive_, outside_;
};

// A press of one hive write: writes (false with the last error set) runs in
// one transaction, so all it writes lands or none does. False with the last
// error set.
bool RunAsOnePress(ServerHandle* server, const std::function<bool()>& writes);

} // namespace helmpanes

#endif
