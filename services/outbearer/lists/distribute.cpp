// List distribution and digests: placeholders until distribution is built;
// postings wait as ".MSG" and no digest is due.
#include "services/outbearer/lists/lists.h"

namespace outbearer {

DWORD ExpandMessage(ServerHandle*, ListContext*, const std::string&) {
    return 0;
}

void AppendToDigest(ListContext*, const std::string&) {}

bool IsDigestDue(ListContext*) {
    return false;
}

void CreateDigestMessage(ListContext*) {}

} // namespace outbearer
