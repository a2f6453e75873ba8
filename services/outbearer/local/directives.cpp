// Message directives: configured texts expanded into dot-stuffed bodies.
#include "services/outbearer/local/directives.h"
#include "mailshelf.h"
#include "services/outbearer/message_text.h"
#include "services/outbearer/shell_command.h"
#include "services/outbearer/crlf_writer.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "basekit.h"
#include "services/framework/command_template.h"

namespace outbearer {

namespace {

constexpr size_t kArgumentLimit = 260;
constexpr int64_t kDefaultExecuteTimeoutMs = 60000;
std::atomic<int64_t> executeTimeoutMs{0};

bool wordAt(const char* p, const char* word) {
    return strncasecmp(p, word, std::strlen(word)) == 0;
}

// Writes one character of the text: a "." opening a line is doubled.
void writeChar(char c, bool* lineStart, CrlfWriter& out) {
    if (c == '.' && *lineStart)
        out.put('.');
    out.put(c);
    *lineStart = c == '\n';
}

// The argument after the word: from the first "(" that follows to its
// matching ")", inner pairs counted; without ")" it runs to the end. Without
// any "(" the argument is empty and only the word is taken.
std::string collectArgument(const char** cursor) {
    const char* open = std::strchr(*cursor, '(');
    if (open == nullptr)
        return "";
    const char* p = open + 1;
    std::string argument;
    for (int depth = 1; *p != '\0'; ++p) {
        if (*p == '(')
            ++depth;
        else if (*p == ')' && --depth == 0) {
            ++p;
            break;
        }
        argument += *p;
    }
    *cursor = p;
    return argument;
}

bool isPlainName(const std::string& name) {
    return name.find('/') == std::string::npos && name != "." && name != "..";
}

// Where includes are read from: anywhere (a trusted owner), or only the
// plain files of one folder held open (-1 when it could not be opened).
struct IncludeBase {
    bool Based = false;
    int Folder = -1;
};

// Opens a plain file for an include; -1 when it cannot be had. With a base
// folder the name stays inside it: no "/", no "..", no symbolic link.
int openIncluded(const std::string& name, const IncludeBase& base) {
    if (!base.Based) {
        int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        // A pipe or device would hold the queue thread: only regular files.
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd);
            fd = -1;
        }
        return fd;
    }
    if (!isPlainName(name) || base.Folder < 0)
        return -1;
    return ShelfOpenFileIn(base.Folder, name.c_str(), O_RDONLY, 0);
}

bool expandDirective(const char** cursor, bool* lineStart, const char* address,
                     const IncludeBase& base, CrlfWriter& out);

void expandDirectives(const char* text, const char* address, const IncludeBase& base,
                      CrlfWriter& out) {
    if (text == nullptr)
        return;
    bool lineStart = true;
    bool endsWithLineFeed = true;
    for (const char* p = text; *p != '\0' && !out.failed();) {
        if (*p == '\r') {
            ++p;
            continue;
        }
        if (*p == '%' && expandDirective(&p, &lineStart, address, base, out)) {
            endsWithLineFeed = lineStart;
            continue;
        }
        writeChar(*p, &lineStart, out);
        endsWithLineFeed = *p == '\n';
        ++p;
    }
    if (!endsWithLineFeed)
        out.put('\n');
}

// The base of a directory given by path, opened once (never through a link).
class BaseFolder {
  public:
    explicit BaseFolder(const char* directory) {
        base_.Based = directory != nullptr;
        if (base_.Based)
            base_.Folder = ShelfOpenFolder(directory);
    }
    ~BaseFolder() {
        if (base_.Folder >= 0)
            ::close(base_.Folder);
    }
    BaseFolder(const BaseFolder&) = delete;
    BaseFolder& operator=(const BaseFolder&) = delete;
    const IncludeBase& get() const { return base_; }

  private:
    IncludeBase base_;
};

void writeLocalTime(const char* format, CrlfWriter& out) {
    time_t now = ::time(nullptr);
    struct tm local {};
    if (::localtime_r(&now, &local) == nullptr)
        return;
    char text[261] = "";
    size_t length = ::strftime(text, sizeof text, format, &local);
    out.write(std::string_view(text, length));
}

void executeCommand(const std::string& command, CrlfWriter& out) {
    HANDLE file = OpenTempFile("EXC");
    if (file == INVALID_HANDLE_VALUE) {
        out.write("(Cannot create temporary file)\n");
        return;
    }
    int fd = BK_FD_FROM_HANDLE(file);
    int64_t timeout = executeTimeoutMs.load();
    ShellResult result;
    // Only what the command writes to its standard output goes in the body.
    bool ran = RunShellCommandSplit(command, nullptr, fd, -1,
                                    timeout > 0 ? timeout : kDefaultExecuteTimeoutMs, &result);
    if (!ran || result.TimedOut)
        out.write("(Error executing command)\n");
    else if (::lseek(fd, 0, SEEK_SET) != 0 || !CopyTextFdDotStuffed(fd, out))
        out.write("(Output file not found)\n");
    ::close(fd);
}

} // namespace

void SetExecuteTimeout(int64_t ms) {
    executeTimeoutMs = ms;
}

std::string ParseIncludeArgument(const char** cursor, const char* baseDirectory) {
    std::string name = collectArgument(cursor);
    if (name.size() > kArgumentLimit)
        name.resize(kArgumentLimit);
    if (baseDirectory != nullptr)
        std::erase(name, '\\');
    return name;
}

std::string ParseExecuteArgument(const char** cursor, const char* address, size_t* length) {
    std::string raw = collectArgument(cursor);
    if (raw.size() > kArgumentLimit)
        raw.resize(kArgumentLimit);
    if (length != nullptr)
        *length = raw.size();
    if (address == nullptr)
        return raw;
    // The address comes from mail: the shell gets it as data, never as syntax.
    std::string clean;
    for (const char* a = address; *a != '\0'; ++a)
        if (std::strchr(";,<>&|", *a) == nullptr)
            clean += *a;
    CommandLineBuilder command;
    size_t from = 0;
    for (size_t at = 0; at < raw.size();) {
        if (strncasecmp(raw.c_str() + at, "%ADDRESS", 8) == 0) {
            command.AppendText(std::string_view(raw).substr(from, at - from));
            command.AppendValue(clean);
            at += 8;
            from = at;
        } else {
            ++at;
        }
    }
    command.AppendText(std::string_view(raw).substr(from));
    if (length != nullptr)
        *length = command.ExpandedLength();
    return command.Line();
}

bool ExpandDirective(const char** cursor, bool* lineStart, const char* address,
                     const char* baseDirectory, CrlfWriter& out) {
    BaseFolder base(baseDirectory);
    return expandDirective(cursor, lineStart, address, base.get(), out);
}

namespace {

bool expandDirective(const char** cursor, bool* lineStart, const char* address,
                     const IncludeBase& base, CrlfWriter& out) {
    const char* baseDirectory = base.Based ? "" : nullptr; // the rules that depend on a base
    const char* p = *cursor;
    if (wordAt(p, "%%")) {
        out.put('%');
        *lineStart = false;
        *cursor = p + 2;
    } else if (wordAt(p, "%TIME") || wordAt(p, "%DATE")) {
        writeLocalTime(wordAt(p, "%TIME") ? "%X" : "%x", out);
        *lineStart = false;
        *cursor = p + 5;
    } else if (wordAt(p, "%ADDRESS")) {
        if (address != nullptr)
            for (const char* a = address; *a != '\0'; ++a)
                writeChar(*a, lineStart, out);
        *cursor = p + 8;
    } else if (wordAt(p, "%INCLUDE")) {
        *cursor = p + 8;
        std::string name = ParseIncludeArgument(cursor, baseDirectory);
        if (name.empty())
            return true;
        int fd = openIncluded(name, base);
        if (fd < 0) {
            out.write("(File not found)\n");
        } else {
            CopyTextFdDotStuffed(fd, out);
            ::close(fd);
        }
        *lineStart = true;
    } else if (baseDirectory == nullptr && wordAt(p, "%EXECUTE")) {
        *cursor = p + 8;
        size_t length = 0;
        std::string command = ParseExecuteArgument(cursor, address, &length);
        if (command.empty()) {
            // Empty with a length: the template was refused, nothing ran.
            if (length > 0)
                out.write("(Error executing command)\n");
            return true;
        }
        // A command the address pushed past the limit is not cut.
        if (length > kArgumentLimit)
            out.write("(Error executing command)\n");
        else
            executeCommand(command, out);
        *lineStart = true;
    } else {
        return false;
    }
    return true;
}

} // namespace

void ExpandDirectives(const char* text, const char* address, const char* baseDirectory,
                      CrlfWriter& out) {
    BaseFolder base(baseDirectory);
    expandDirectives(text, address, base.get(), out);
}

void ExpandDirectivesIn(const char* text, const char* address, int baseFolder, CrlfWriter& out) {
    expandDirectives(text, address, IncludeBase{true, baseFolder}, out);
}

} // namespace outbearer
