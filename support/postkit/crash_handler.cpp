// The crash handler: its settings, installation, the signal entry, and the restart or exit
// that follows a report.
#include "support/postkit/crash_handler.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "support/postkit/crash_report.h"

extern char** environ;

namespace postkit {
namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kMaxRestartWords = 16;
constexpr size_t kAltStackSize = 256 * 1024;
constexpr size_t kMinAltStackSize = 64 * 1024;
constexpr unsigned kWatchdogSeconds = 30;

struct State {
    std::atomic<pid_t> lockOwner{0};
    char crashLog[kCrashPathSize];
    char moduleName[kCrashModuleSize];
    char restartProgram[kCrashPathSize];
    char restartArguments[kCrashPathSize];
    // The arguments split into words (NUL-separated) and the exec vector over
    // them; slot 0 is the program. Built when the command is set.
    char argWords[kCrashPathSize];
    char* argv[kMaxRestartWords + 2];
    char ownProgram[kCrashPathSize]; // what /proc/self/exe names
    BYTE reportLimit;
    BYTE reportsWritten;
    CrashCallback callback;
    long utcOffset;
    int maxFd;
    char note[256]; // description of an unhandled C++ exception
    std::atomic<pid_t> handlerThread{0};
    std::atomic<bool> finishing{false};
    std::atomic<int> crashSignal{0};
};

State g_state;

pid_t currentThread() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

void pauseBriefly() {
    timespec t{0, 10 * 1000 * 1000};
    nanosleep(&t, nullptr);
}

// The state's lock: a spin lock owned by a thread id, so that the signal
// handler can take it, and take it again when a fault hits a thread that
// already holds it. Inside the handler the wait is bounded: a report is
// worth more than perfect ordering.
class StateLock {
  public:
    explicit StateLock(bool bounded) {
        const pid_t self = currentThread();
        if (g_state.lockOwner.load() == self)
            return; // reentered from a handler on the owning thread
        for (int tries = 0;; ++tries) {
            pid_t expected = 0;
            if (g_state.lockOwner.compare_exchange_strong(expected, self)) {
                held_ = true;
                return;
            }
            if (bounded && tries >= 200)
                return;
            pauseBriefly();
        }
    }
    ~StateLock() {
        if (held_)
            g_state.lockOwner.store(0);
    }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

  private:
    bool held_ = false;
};

// Copies when it fits (with its NUL); false leaves the target alone.
template <size_t N> bool copyIfFits(char (&to)[N], const char* from) {
    const size_t n = strlen(from);
    if (n >= N)
        return false;
    memcpy(to, from, n + 1);
    return true;
}

template <size_t N> void copyCut(char (&to)[N], const char* from) {
    const size_t n = strnlen(from, N - 1);
    memcpy(to, from, n);
    to[n] = '\0';
}

void buildRestartVector() {
    memcpy(g_state.argWords, g_state.restartArguments, sizeof g_state.argWords);
    size_t count = 0;
    g_state.argv[count++] = g_state.restartProgram;
    char* p = g_state.argWords;
    while (*p && count < kMaxRestartWords + 1) {
        while (*p == ' ' || *p == '\t')
            *p++ = '\0';
        if (!*p)
            break;
        g_state.argv[count++] = p;
        while (*p && *p != ' ' && *p != '\t')
            ++p;
    }
    g_state.argv[count] = nullptr;
}

// ---------------------------------------------------------------------------
// After the report: the callback, or a restart, then the end of the process.

[[noreturn]] void dieOfSignal(int signo) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signo, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signo);
    _exit(128 + signo);
}

void closeInheritedFiles() {
    if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0)
        return;
    for (int fd = 3; fd < g_state.maxFd; ++fd)
        close(fd);
}

// Starts "<program> <arguments...>" in a new session; exec of our own
// program goes through /proc/self/exe so that a moved or replaced file
// does not matter.
void startAgain() {
    if (!g_state.restartProgram[0])
        return;
    const char* path = g_state.restartProgram;
    if (strcmp(g_state.restartProgram, g_state.ownProgram) == 0)
        path = "/proc/self/exe";
    const pid_t child = _Fork();
    if (child != 0)
        return; // parent (or a failed fork): the process ends all the same
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setsid();
    closeInheritedFiles();
    execve(path, g_state.argv, environ);
    _exit(127);
}

[[noreturn]] void finish() {
    bool expected = false;
    if (!g_state.finishing.compare_exchange_strong(expected, true)) {
        // Another thread is ending the process; give it time, then end anyway.
        for (int i = 0; i < 3000; ++i)
            pauseBriefly();
        _exit(1);
    }
    const int signo = g_state.crashSignal.load();
    StateLock lock(true);
    if (g_state.callback) {
        g_state.callback(0);
        dieOfSignal(signo > 0 ? signo : SIGABRT);
    }
    startAgain();
    _exit(1);
}

// A report that hangs (a lock held by the crashed code) must not stop the restart.
void onWatchdog(int) {
    finish();
}

void armWatchdog() {
    struct sigaction sa {};
    sa.sa_handler = onWatchdog;
    sa.sa_flags = SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    sigset_t alarmOnly;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarmOnly, nullptr);
    alarm(kWatchdogSeconds);
}

void writeReport(int signo, siginfo_t* info, void* context) {
    const int fd = open(g_state.crashLog, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
    if (fd < 0)
        return;
    // Shared with nobody: a report of another process goes first.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    for (int tries = 0; fcntl(fd, F_SETLK, &lock) != 0; ++tries) {
        if (errno != EACCES && errno != EAGAIN)
            break; // no locking on this file system: write all the same
        if (tries >= 300) {
            close(fd);
            return;
        }
        pauseBriefly();
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && (st.st_mode & 07777) != (S_IRUSR | S_IWUSR))
        fchmod(fd, S_IRUSR | S_IWUSR);
    crashreport::CrashFacts facts;
    facts.signo = signo;
    facts.info = info;
    facts.context = static_cast<const ucontext_t*>(context);
    facts.moduleName = g_state.moduleName;
    facts.note = g_state.note;
    facts.utcOffset = g_state.utcOffset;
    crashreport::WriteCrashReport(fd, facts);
    close(fd);
}

void onCrashSignal(int signo, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    const pid_t self = currentThread();
    pid_t expected = 0;
    if (!g_state.handlerThread.compare_exchange_strong(expected, self)) {
        if (expected == self)
            finish(); // a fault while reporting: no second report
        // Another thread is reporting and will end the process.
        for (int i = 0; i < 3000; ++i)
            pauseBriefly();
        finish();
    }
    g_state.crashSignal.store(signo);
    armWatchdog();
    {
        StateLock lock(true);
        if (g_state.reportsWritten < g_state.reportLimit) {
            if (g_state.reportsWritten != 255)
                ++g_state.reportsWritten;
            writeReport(signo, info, context);
        }
    }
    errno = savedErrno;
    finish();
}

// The uncaught C++ exception is named while we are still outside a signal
// handler; abort then brings it to the report.
[[noreturn]] void onTerminate() {
    std::string text = "unhandled C++ exception";
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            text += ": ";
            text += e.what();
        } catch (...) {
        }
    } else {
        text = "terminate called without an active exception";
    }
    {
        StateLock lock(true);
        copyCut(g_state.note, text.c_str());
    }
    std::abort();
}

// The calling thread gets a stack of its own for the handler, so that a
// stack overflow can still be reported; a big enough one already set stays.
void installAltStack() {
    stack_t old{};
    if (sigaltstack(nullptr, &old) == 0 && !(old.ss_flags & SS_DISABLE) &&
        old.ss_size >= kMinAltStackSize)
        return;
    const size_t page = static_cast<size_t>(getpagesize());
    void* memory = mmap(nullptr, kAltStackSize + page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED)
        return;
    mprotect(memory, page, PROT_NONE); // guard below the stack
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(memory) + page;
    ss.ss_size = kAltStackSize;
    if (sigaltstack(&ss, nullptr) != 0)
        munmap(memory, kAltStackSize + page);
}

} // namespace

void InstallExceptionFilter(CrashCallback callback, BYTE reportLimit) {
    crashreport::PrepareCrashReport();
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    {
        StateLock lock(false);
        g_state.callback = callback;
        g_state.reportLimit = reportLimit;
        g_state.utcOffset = local.tm_gmtoff;
        const long maxFd = sysconf(_SC_OPEN_MAX);
        g_state.maxFd = maxFd > 0 && maxFd < 65536 ? static_cast<int>(maxFd) : 65536;
        if (!ReadOwnProgram(g_state.ownProgram))
            g_state.ownProgram[0] = '\0';
    }
    installAltStack();
    struct sigaction sa {};
    sa.sa_sigaction = onCrashSignal;
    // SA_NODEFER: a fault inside the handler comes back to it and ends the process.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int signo : kCrashSignals)
        sigaction(signo, &sa, nullptr);
    std::set_terminate(onTerminate);
}

void SetCrashLogFile(const char* path) {
    if (!path)
        return;
    StateLock lock(false);
    copyIfFits(g_state.crashLog, path);
}

void SetCrashModuleName(const char* name) {
    if (!name)
        return;
    StateLock lock(false);
    copyIfFits(g_state.moduleName, name);
}

void SetRestartCommand(const char* program, const char* arguments) {
    if (!program || !*program)
        return;
    StateLock lock(false);
    copyCut(g_state.restartProgram, program);
    if (arguments && *arguments)
        copyCut(g_state.restartArguments, arguments);
    buildRestartVector();
}

void ClearRestartCommand() {
    StateLock lock(false);
    g_state.restartProgram[0] = '\0';
    g_state.restartArguments[0] = '\0';
    buildRestartVector();
}

bool ReadOwnProgram(char (&path)[kCrashPathSize]) {
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path - 1)
        return false;
    path[n] = '\0';
    return true;
}

CrashSettingsView GetExceptionFilterState() {
    StateLock lock(false);
    CrashSettingsView view{};
    memcpy(view.crashLog, g_state.crashLog, sizeof view.crashLog);
    memcpy(view.moduleName, g_state.moduleName, sizeof view.moduleName);
    memcpy(view.restartProgram, g_state.restartProgram, sizeof view.restartProgram);
    memcpy(view.restartArguments, g_state.restartArguments, sizeof view.restartArguments);
    view.reportLimit = g_state.reportLimit;
    view.reportsWritten = g_state.reportsWritten;
    return view;
}

} // namespace postkit
