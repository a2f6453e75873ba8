// Reading the header block of a spooled message for the list server's checks.
#include "services/outbearer/lists/lists.h"

#include <cerrno>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "basekit.h"
#include "postkit_spool.h"

namespace outbearer {

namespace {

constexpr size_t kMaxHeaderBytes = 1 << 20; // a header block larger is cut here

std::string trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

void addField(std::vector<HeaderField>* fields, const std::string& line) {
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0)
        return;
    std::string name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string::npos)
        return;
    fields->push_back({name, trim(line.substr(colon + 1))});
}

} // namespace

BOOL ReadMessageHeader(const std::string& path, std::vector<HeaderField>* fields) {
    fields->clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    std::string data;
    char buffer[8192];
    bool ended = false;
    while (!ended && data.size() < kMaxHeaderBytes) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            SetLastErrorFromErrno();
            ::close(fd);
            return FALSE;
        }
        if (n == 0)
            break;
        data.append(buffer, static_cast<size_t>(n));
        ended = data.find("\n\r\n") != std::string::npos || data.find("\n\n") != std::string::npos;
    }
    ::close(fd);
    std::string logical;
    size_t at = 0;
    while (at < data.size()) {
        size_t end = data.find('\n', at);
        std::string line = data.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? data.size() : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            break;
        if ((line[0] == ' ' || line[0] == '\t') && !logical.empty()) {
            logical += line; // a continuation keeps its blanks: unfolded
            continue;
        }
        if (!logical.empty())
            addField(fields, logical);
        logical = line;
    }
    if (!logical.empty())
        addField(fields, logical);
    return TRUE;
}

const std::string* FindHeaderField(const std::vector<HeaderField>& fields, const char* name,
                                   bool last) {
    const std::string* found = nullptr;
    for (const HeaderField& f : fields) {
        if (strcasecmp(f.Name.c_str(), name) == 0) {
            found = &f.Value;
            if (!last)
                break;
        }
    }
    return found;
}

std::string FirstAddress(const std::string& value, std::string* displayName) {
    char address[RCP_ADDRESS_SIZE] = "";
    char name[128] = "";
    ParseFirstAddress(value.c_str(), address, sizeof address, name, sizeof name);
    if (displayName != nullptr)
        *displayName = name;
    return address;
}

} // namespace outbearer
