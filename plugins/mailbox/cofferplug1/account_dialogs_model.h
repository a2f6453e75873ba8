/*
 * account_dialogs_model.h - what the account store's dialogs (101, 158, 160)
 * read and write, without Qt: the per-domain auto-creation settings, the
 * domains, the machine's groups, and the accounts of the machine or of a
 * group that have no mailbox in a domain yet.
 *
 * "No mailbox" is decided against the domain's mailbox names read in one
 * enumeration pass and compared without regard to case (as mailboxes are
 * opened); no mailbox is opened per account.
 *
 * Who includes it: Cofferplug1 and its companion ui module (Cofferplug1ui),
 * which reaches this object only through its virtual functions. Threads: the
 * dialog's. Errors: false with the Win32 code in *error.
 */
#ifndef COFFERPLUG1_ACCOUNT_DIALOGS_MODEL_H
#define COFFERPLUG1_ACCOUNT_DIALOGS_MODEL_H

#include <string>
#include <vector>

#include "helmhub.h"

namespace cofferplug1 {

struct AutoCreateFields {
    bool enableAutoCreate = false;
    std::string groupName; // empty: all users
    DWORD groupType = 0;   // 1: a domain group
};

// A group of the list, with the picture that tells its kind (0 local, 1 domain).
struct GroupEntry {
    std::string name;
    int image;
};

class AccountDialogsModel {
  public:
    virtual ~AccountDialogsModel() = default;
    // The default domain's label first ("<name>"), then the other domains.
    virtual std::vector<std::string> domains() = 0;
    virtual bool load(const std::string& domain, AutoCreateFields* fields, DWORD* error) = 0;
    // One transaction: all of it or nothing.
    virtual bool save(const std::string& domain, const AutoCreateFields& fields, DWORD* error) = 0;
    virtual std::vector<GroupEntry> groups() = 0;
    // The machine's user accounts without a mailbox in the domain.
    virtual std::vector<std::string> accountsWithoutMailbox(const std::string& domain) = 0;
    // The group's members without a mailbox in the domain.
    virtual std::vector<std::string> membersWithoutMailbox(const std::string& domain,
                                                           const GroupEntry& group) = 0;
};

class StoreAccountDialogsModel : public AccountDialogsModel {
  public:
    explicit StoreAccountDialogsModel(ServerHandle* server) : server_(server) {}
    std::vector<std::string> domains() override;
    bool load(const std::string& domain, AutoCreateFields* fields, DWORD* error) override;
    bool save(const std::string& domain, const AutoCreateFields& fields, DWORD* error) override;
    std::vector<GroupEntry> groups() override;
    std::vector<std::string> accountsWithoutMailbox(const std::string& domain) override;
    std::vector<std::string> membersWithoutMailbox(const std::string& domain,
                                                   const GroupEntry& group) override;

  private:
    ServerHandle* server_;
};

} // namespace cofferplug1

#endif
