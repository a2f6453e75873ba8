/*
 * mailbox_manager.h - the mailbox manager started and this machine's mail
 * server opened for a test, and both closed again, each only when it was
 * opened (tests only). Header-only: the test links Cofferhub and Helmhub.
 *
 * A fixture opens it in SetUp and closes it in TearDown before the hive and
 * the plug-in folder go; the destructor closes what is still open.
 */
#ifndef MERVANE_TESTKIT_MAILBOX_MANAGER_H
#define MERVANE_TESTKIT_MAILBOX_MANAGER_H

#include "cofferhub.h"
#include "helmhub.h"

namespace mvtest {

class MailboxManager {
  public:
    MailboxManager() = default;
    ~MailboxManager() { close(); }
    MailboxManager(const MailboxManager&) = delete;
    MailboxManager& operator=(const MailboxManager&) = delete;

    // Starts the manager (with block when the test reads what it answers)
    // and opens the server; NULL with the last error when either fails.
    ServerHandle* open(ManagerInitBlock* block = nullptr) {
        ManagerInitBlock standard{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0,
                                  nullptr};
        started_ = InitMailboxManager(block != nullptr ? block : &standard) != FALSE;
        server_ = started_ ? OpenMailServer(nullptr) : nullptr;
        return server_;
    }
    void close() {
        if (server_ != nullptr)
            CloseMailServer(server_);
        server_ = nullptr;
        if (started_)
            TermMailboxManager();
        started_ = false;
    }

  private:
    ServerHandle* server_ = nullptr;
    bool started_ = false;
};

} // namespace mvtest

#endif
