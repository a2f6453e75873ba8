// Where the agent's parts meet: the services of local delivery the list
// server uses, handed to it without its including local delivery's headers.
#include "services/outbearer/lists/lists.h"
#include "services/outbearer/local/directives.h"
#include "services/outbearer/local/local.h"

namespace outbearer {

const ListServices AgentListServices = {ExpandDirectives, FollowRealMailbox};

} // namespace outbearer
