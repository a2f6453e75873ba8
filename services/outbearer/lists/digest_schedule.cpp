// When a digest is due: its frequency, its period start and its subject.
#include "services/outbearer/lists/digest.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd_io.h"
#include "postkit_spool.h"
#include "services/outbearer/schedule_time.h"

namespace outbearer {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

constexpr DWORD kMaxCount = 100000; // beyond any period worth waiting for

} // namespace

void ParseDigestFrequency(std::string_view text, char* unit, DWORD* count) {
    size_t at = 0;
    while (at < text.size() && isSpace(text[at]))
        ++at;
    *count = 1;
    *unit = 'D';
    bool numbered = at < text.size() && text[at] >= '1' && text[at] <= '9';
    if (at < text.size() && text[at] == '0')
        return; // a count beginning with 0 means daily
    DWORD n = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        n = std::min<DWORD>(kMaxCount, n * 10 + static_cast<DWORD>(text[at] - '0'));
        ++at;
    }
    if (!numbered)
        return; // no count: one day
    *count = n;
    while (at < text.size() && isSpace(text[at]))
        ++at;
    char letter = at < text.size()
                      ? static_cast<char>(std::toupper(static_cast<unsigned char>(text[at])))
                      : 'D';
    *unit = (letter == 'H' || letter == 'M') ? letter : 'D';
}

std::optional<time_t> ReadDigestStart(const std::string& directory) {
    std::string path = directory + "/" + kDigestStartFile;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    char text[32] = {};
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long long seconds = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || (*end != '\r' && *end != '\n') || seconds < 0)
        return std::nullopt;
    return static_cast<time_t>(seconds);
}

bool WriteDigestStart(const std::string& directory, time_t start) {
    std::string path = directory + "/" + kDigestStartFile;
    std::string temporary = path + ".TMP";
    std::string text = std::to_string(static_cast<long long>(start)) + "\r\n";
    // Replacing is the point here: the start belongs to the new digest.txt.
    return MvReplaceFile(path.c_str(), temporary.c_str(), 0600, text.data(), text.size()) != FALSE;
}

bool IsDigestDueAt(const std::string& directory, std::string_view frequency, DWORD maxMessageSize,
                   time_t now) {
    struct stat st {};
    std::string digest = directory + "/" + kDigestFile;
    if (::stat(digest.c_str(), &st) != 0)
        return false;
    std::optional<time_t> start = ReadDigestStart(directory);
    if (!start) {
        WriteDigestStart(directory, now);
        start = now;
    }
    char unit = 'D';
    DWORD count = 1;
    ParseDigestFrequency(frequency, &unit, &count);
    long long period = unit == 'H' ? 3600 : unit == 'M' ? 2678400 : 86400;
    // A start ahead of now is a wrong clock's: the next send (start + the
    // frequency) is brought back to now plus the frequency, and kept, so the
    // digest goes out a period after the clock was put right, not a year.
    const int64_t step = static_cast<int64_t>(count) * period;
    const int64_t next = *start > INT64_MAX - step ? INT64_MAX : *start + step;
    const auto bounded = static_cast<time_t>(BoundFutureTime(next, now, step) - step);
    if (bounded != *start) {
        start = bounded;
        WriteDigestStart(directory, bounded);
    }
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr)
        return false;
    local.tm_sec = 0;
    local.tm_min = 0;
    if (unit != 'H')
        local.tm_hour = 0;
    if (unit == 'M')
        local.tm_mday = 1;
    local.tm_isdst = -1;
    time_t threshold = std::mktime(&local);
    if (threshold == static_cast<time_t>(-1))
        return false;
    threshold -= static_cast<time_t>((count - 1) * period);
    if (*start < threshold)
        return true;
    return maxMessageSize != 0 && static_cast<uint64_t>(st.st_size) > maxMessageSize;
}

std::string DigestSubjectText(std::string_view subjectFormat, time_t start) {
    std::string format(subjectFormat.empty() ? "Digest from %m/%d/%Y %H:%M:%S" : subjectFormat);
    struct tm local {};
    char text[256];
    if (localtime_r(&start, &local) == nullptr)
        return "Digest";
    size_t n = std::strftime(text, sizeof text, format.c_str(), &local);
    if (n == 0)
        return "Digest";
    return std::string(text, n);
}

} // namespace outbearer
