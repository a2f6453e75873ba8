// Records of the side effects local delivery did per mailbox of a held message.
#include "services/outbearer/local/side_effects.h"
#include "services/outbearer/queue/records.h"
#include "services/outbearer/spool_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd_io.h"
#include "postkit_spool.h"
#include "services/framework/service_config.h"

namespace outbearer {

namespace {

std::string recordPath(const char* messageId) {
    return BuildQueueFilePath(".SFX", SpoolPaths.Holding, messageId, 0);
}

// An absent or unopenable file gives empty text, which the callers take as no records. A read
// error ends the loop like end of file, so the text read up to then is returned.
std::string readAll(const std::string& path) {
    std::string text;
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return text;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

} // namespace

std::string SideEffectKey(const std::string& mailbox, const char* domain, unsigned instance) {
    std::string key =
        mailbox + "@" + (domain != nullptr ? domain : "") + "#" + std::to_string(instance);
    for (char& c : key) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            c = '_'; // one line, one field
    }
    return key;
}

// Merges every complete line of the key: marks are only ever set, so a later line adds to earlier
// ones and cannot take any back.
SideEffects ReadSideEffects(const char* messageId, const std::string& key) {
    SideEffects done;
    std::string text = readAll(recordPath(messageId));
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            break; // a record cut short counts for nothing
        size_t space = text.find(' ', at);
        // A line without a space finds one in a later line or npos, both past end, and is skipped.
        if (space < end && text.compare(at, space - at, key) == 0) {
            // Stops at the space before the forward id, whose letters would otherwise be read as
            // marks.
            size_t marksEnd = std::min(end, text.find(' ', space + 1));
            for (size_t i = space + 1; i < marksEnd; ++i) {
                switch (text[i]) {
                case 'R':
                    done.Replied = true;
                    break;
                case 'F':
                    done.Forwarded = done.ForwardOk = true;
                    break;
                case 'f':
                    done.Forwarded = true;
                    break;
                case 'D':
                    done.Delivered = true;
                    break;
                default:
                    break;
                }
            }
        }
        at = end + 1;
    }
    return done;
}

bool RecordSideEffects(const char* messageId, const std::string& key, const SideEffects& done) {
    std::string line = key + " ";
    if (done.Replied)
        line += 'R';
    if (done.Forwarded)
        line += done.ForwardOk ? 'F' : 'f';
    if (done.Delivered)
        line += 'D';
    if (!done.ForwardId.empty())
        line += " " + done.ForwardId;
    line += '\n';
    BOOL created = FALSE;
    if (!MvAppendSynced(recordPath(messageId).c_str(), 0600, line.data(), line.size(), &created))
        return false;
    // Only a new file adds a directory entry, so only then must the folder be synced for the
    // record to survive a crash.
    return !created || SpoolSyncDirectory(SpoolPaths.Holding) != FALSE;
}

void RemoveSideEffects(const std::string& held) {
    ::unlink(WithExtension(held, "SFX").c_str());
}

std::set<std::string> RecordedForwardIds() {
    std::set<std::string> ids;
    std::string holding = SpoolPaths.Holding;
    for (const std::string& name : ListFiles(holding, "SFX")) {
        std::string text = readAll(holding + "/" + name);
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos)
                break; // cut short: its forward was never published
            size_t marks = text.find(' ', at);
            size_t id = marks < end ? text.find(' ', marks + 1) : std::string::npos;
            if (id < end)
                ids.insert(text.substr(id + 1, end - id - 1));
            at = end + 1;
        }
    }
    return ids;
}

void RemoveStraySideEffects() {
    std::string holding = SpoolPaths.Holding;
    for (const std::string& name : ListFiles(holding, "SFX")) {
        std::string path = holding + "/" + name;
        std::string base = name.substr(0, name.rfind('.'));
        // A message taken back into incoming to be routed again keeps them.
        if (!FileExists(WithExtension(path, "MSG")) &&
            !FileExists(std::string(SpoolPaths.Incoming) + "/" + base + ".MSG"))
            ::unlink(path.c_str());
    }
}

} // namespace outbearer
