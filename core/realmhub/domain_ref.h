/*
 * domain_ref.h - a DomainHandle that closes itself, for the C++ sources of
 * the managers built on the domain manager (Cofferhub, Rosterhub).
 *
 * Header-only, no state. It keeps the calling thread's last-error code across
 * the close, so a function that fails after opening a domain still answers
 * its own error. Ownership: the DomainRef owns the handle it was given (NULL
 * is allowed and closes nothing).
 */
#ifndef MERVANE_REALMHUB_DOMAIN_REF_H
#define MERVANE_REALMHUB_DOMAIN_REF_H

#ifndef __cplusplus
#error "core/realmhub/domain_ref.h is for C++ sources only"
#endif

#include "realmhub.h"

namespace realmhub {

class DomainRef {
  public:
    explicit DomainRef(DomainHandle* domain) : domain_(domain) {}
    ~DomainRef() {
        if (domain_ != nullptr) {
            DWORD saved = GetLastError();
            CloseDomain(domain_);
            SetLastError(saved);
        }
    }
    DomainRef(const DomainRef&) = delete;
    DomainRef& operator=(const DomainRef&) = delete;
    DomainHandle* get() const { return domain_; }

  private:
    DomainHandle* domain_;
};

} // namespace realmhub

#endif
