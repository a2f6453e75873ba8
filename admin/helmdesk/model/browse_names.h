/*
 * browse_names.h - which names from the network the server browse may show,
 * and the set that keeps each once in sorted order.
 *
 * A DNS-SD name is foreign input: it reaches the registration edit and then
 * ssh's command line, so only what the registration edit itself accepts is
 * kept. Names are compared without regard to letter case, as DNS does.
 *
 * Who includes it: the browse (dns_sd_browse) and its tests; no Qt, any thread.
 */
#ifndef MERVANE_ADMIN_HELMDESK_MODEL_BROWSE_NAMES_H
#define MERVANE_ADMIN_HELMDESK_MODEL_BROWSE_NAMES_H

#include <map>
#include <string>
#include <vector>

namespace helmdesk {

// The longest name kept.
inline constexpr size_t kMaxBrowseName = 255;

// True for 1 to 255 domain-name characters (letters, digits, "-", "." and
// "_") not beginning with "-". An escaped name ("\032") is refused too.
bool IsBrowsableName(const std::string& name);

// Names added once each (the first spelling kept), listed in sorted order.
class BrowseNameSet {
  public:
    // Adds name when it is browsable and new; answers whether it was added.
    bool add(const std::string& name);
    std::vector<std::string> sorted() const;
    size_t size() const { return names_.size(); }

  private:
    std::map<std::string, std::string> names_; // folded name -> first spelling
};

} // namespace helmdesk

#endif
