// The service program's command line and its administrative actions.
#include "service_shell.h"

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "basekit.h"
#include "platform/boundary.h"
#include "platform/error_text.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/service.h"
#include "local_host.h"
#include "perf_counters.h"

namespace {

// The parser sets this as it meets the word, so it already governs the words that follow. It holds
// back terminal output only: warnings and errors still go to a starter that waits on the pipe.
bool g_silent = false;

// Guards the descriptor below, which both the service main thread and the main loop's thread use.
// It is held across the write and the close, so a message cannot go to a descriptor number that
// was just closed. The mutex is not recursive: code that holds it must not call ShowServiceMessage
// with a warning or error.
std::mutex g_startStatusLock;
// -1 means that no starter is listening, and messages then go to the terminal alone.
int g_startStatusFd = -1; // the starter's pipe while the run is starting

// The caller holds g_startStatusLock and has checked that the pipe is open. A write may take only
// part of the text, so the loop moves on by what was taken until nothing is left.
void writeStartStatus(const char* text, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(g_startStatusFd, text, size);
        // An interrupted write took no bytes, so the same bytes are tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // RunServiceProcess ignores SIGPIPE before it takes the pipe, so a starter that has gone
        // shows up here as a failed write and does not kill the service.
        if (n <= 0)
            return; // the starter left: nothing more to tell
        text += n;
        size -= static_cast<size_t>(n);
    }
}

// The root of what install, update and remove write for this service. For a service named
// "Intakegate" it is MV_SERVICES_KEY, a backslash and "Intakegate".
std::string serviceKeyName() {
    return std::string(MV_SERVICES_KEY) + "\\" + GetServiceName();
}
std::string parametersKeyName() {
    return serviceKeyName() + "\\Parameters";
}

struct WordAction {
    const char* word;
    ServiceAction action;
};
// Words that stand alone and choose the one action of a run. "-control" is matched separately in
// ParseServiceCommandLine because it takes a value.
constexpr WordAction kActions[] = {
    {"-install", ServiceActionInstall}, {"-remove", ServiceActionRemove},
    {"-status", ServiceActionStatus},   {"-start", ServiceActionStart},
    {"-stop", ServiceActionStop},       {"-update", ServiceActionUpdate},
    {"-boot", ServiceActionBoot},
};

// Builds the whole list first and shows it as one message, so it goes out in one piece. "-update"
// and "-boot" are accepted by the parser but not listed here.
void showUsage(const char* word0) {
    std::string text = "Usage:\n";
    for (const char* option :
         {" -install\n", " -ipaddress\n", " -remove\n", " -start\n", " -status\n", " -stop\n",
          " -control CODE\n", " -silent\n", " -version\n"})
        text += std::string(word0) + option;
    ShowServiceMessage(text.c_str(), MessageInformation);
}

// Shows why an action failed and keeps the reason as the last error.
bool refuse(const char* text, DWORD code) {
    // The message goes first and the code is set after it, so nothing done while showing text can
    // replace the code that becomes the program's result.
    ShowServiceMessage(text, MessageError);
    SetLastError(code);
    return false;
}

// Opens (or creates) a key below the machine root; a failure is refused with text.
bool createMachineKey(const char* name, const char* text, mv::RegKey& key) {
    // The registry calls return their error instead of setting the last error; refuse() puts it
    // there for ServiceProgramMain to read.
    LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, name, 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
    return rc == ERROR_SUCCESS || refuse(text, static_cast<DWORD>(rc));
}

// A weaker test than serviceInstalled(): the key alone is enough. Removal uses it, so a key that
// holds only settings and no ImagePath can be removed too.
bool serviceKeyExists() {
    mv::RegKey key;
    return RegOpenKeyEx(HKEY_LOCAL_MACHINE, serviceKeyName().c_str(), 0, KEY_READ, key.out()) ==
           ERROR_SUCCESS;
}

// Installed means the service key names its program: the key and its
// Parameters also exist once a setting of the service has been written.
bool serviceInstalled() {
    mv::RegKey key;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, serviceKeyName().c_str(), 0, KEY_READ, key.out()) !=
        ERROR_SUCCESS)
        return false;
    DWORD size = 0;
    // With no data buffer the query gives only the size. The size counts the ending NUL, so an
    // empty path has size 1 and does not count as installed.
    LONG rc = RegQueryValueEx(key.get(), "ImagePath", nullptr, nullptr, nullptr, &size);
    return rc == ERROR_SUCCESS && size > 1;
}

// The product key with the format version and, when known, the major version.
bool writeProductKey() {
    mv::RegKey key;
    if (!createMachineKey(MV_PRODUCT_KEY, "Cannot create registry key Software\\Tellane\\Mervane",
                          key))
        return false;
    DWORD format = 3;
    RegSetValueEx(key.get(), "RegistryFormatVersion", 0, REG_DWORD,
                  reinterpret_cast<BYTE*>(&format), sizeof format);
    const VS_FIXEDFILEINFO* info = FindFixedFileInfo(nullptr);
    // The major version is the upper 16 bits: 0x00030002 shifted right by 16 gives 3.
    DWORD major = info != nullptr ? info->dwProductVersionMS >> 16 : 0;
    if (info != nullptr)
        RegSetValueEx(key.get(), "ServerMajorVersion", 0, REG_DWORD,
                      reinterpret_cast<BYTE*>(&major), sizeof major);
    return true;
}

bool programPath(std::string& path) {
    char buffer[PATH_MAX];
    // readlink does not end the text with a NUL, so one byte is kept back for it: n is at most
    // PATH_MAX - 1, which is still a valid index below. The link gives an absolute path, and
    // startThisService accepts only an ImagePath that begins with '/'.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
        SetLastErrorFromErrno();
        return false;
    }
    buffer[n] = '\0';
    path = buffer;
    return true;
}

// Records the service: its key with the program to run, and its parameters.
bool writeServiceKeys(bool creating) {
    std::string program;
    // programPath left the reason as the last error, and ShowApiFailure both shows it and keeps
    // it.
    if (!programPath(program)) {
        ShowApiFailure("GetModuleFileName");
        return false;
    }
    mv::RegKey key;
    if (!createMachineKey(serviceKeyName().c_str(), "Cannot create service registry key", key))
        return false;
    // The size includes the ending NUL, which serviceInstalled() counts on when it tells an empty
    // path from a real one.
    LONG rc = RegSetValueEx(key.get(), "ImagePath", 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(program.c_str()),
                            static_cast<DWORD>(program.size() + 1));
    // An update passes false and rewrites only the program path, so the display name and the
    // dependencies stay as the installation wrote them.
    if (rc == ERROR_SUCCESS && creating) {
        const char* display = GetServiceDisplayName();
        rc = RegSetValueEx(key.get(), "DisplayName", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(display),
                           static_cast<DWORD>(std::strlen(display) + 1));
        const char* deps = GetServiceDependencies();
        if (rc == ERROR_SUCCESS && deps != nullptr) {
            // The dependencies are strings laid end to end, each with its NUL, and an empty string
            // ends the list. For "A\0BC\0\0" the loop adds 2 and 3 to get 5; the value is written
            // with 6 bytes, so that the closing NUL is included.
            size_t size = 0;
            while (deps[size] != '\0')
                size += std::strlen(deps + size) + 1;
            // An empty list writes no value at all.
            if (size > 0)
                rc = RegSetValueEx(key.get(), "DependOnService", 0, REG_MULTI_SZ,
                                   reinterpret_cast<const BYTE*>(deps),
                                   static_cast<DWORD>(size + 1));
        }
    }
    // Each value is written only when the one before it succeeded, so rc holds the first failure.
    if (rc != ERROR_SUCCESS)
        return refuse("Cannot create ImagePath value", static_cast<DWORD>(rc));
    // The Parameters key is created even when there is nothing to put in it; one that exists
    // already is simply opened.
    mv::RegKey params;
    return createMachineKey(parametersKeyName().c_str(), "Cannot create service registry key",
                            params);
}

BOOL installThisService() {
    // Only a key with an ImagePath blocks the installation. Settings written before the service
    // was installed do not.
    if (serviceInstalled())
        return refuse("The service is already installed", ERROR_SERVICE_EXISTS);
    if (!writeProductKey() || !writeServiceKeys(true))
        return FALSE;
    if (!CreatePerfRegEntries(GetServiceName(), "009")) {
        ShowApiFailure("CreatePerfRegEntries");
        return FALSE;
    }
    ShowServiceMessage("The service was installed successfully", MessageInformation);
    return TRUE;
}

BOOL removeThisService() {
    if (!serviceKeyExists())
        return refuse("The service is not installed", ERROR_SERVICE_DOES_NOT_EXIST);
    // The outcome of the removal rests on the last delete, that of the service key itself. The
    // Parameters key may be absent, so its result is not looked at.
    RegDeleteTree(HKEY_LOCAL_MACHINE, parametersKeyName().c_str());
    RemovePerfRegEntries(GetServiceName(), "009");
    LONG rc = RegDeleteTree(HKEY_LOCAL_MACHINE, serviceKeyName().c_str());
    if (rc != ERROR_SUCCESS) {
        ShowServiceMessage("Cannot delete registry key", MessageWarning);
        SetLastError(static_cast<DWORD>(rc));
        return FALSE;
    }
    ShowServiceMessage("The service was removed successfully", MessageInformation);
    return TRUE;
}

BOOL updateThisService() {
    if (!serviceInstalled())
        return refuse("The service is not installed", ERROR_SERVICE_DOES_NOT_EXIST);
    // This records the path of the program that runs the command, so an update run from a new
    // place moves the service there.
    if (!writeProductKey() || !writeServiceKeys(false))
        return FALSE;
    // The counter entries are taken out and created anew, not changed in place.
    RemovePerfRegEntries(GetServiceName(), "009");
    if (!CreatePerfRegEntries(GetServiceName(), "009")) {
        ShowApiFailure("CreatePerfRegEntries");
        return FALSE;
    }
    ShowServiceMessage("The service was updated successfully", MessageInformation);
    return TRUE;
}

// Polls ten times a second until the service's state matches the wanted one. For 30 seconds that
// is 300 probes with 100 ms after each; the time the probes take comes on top.
bool waitRunning(bool running, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        // BOOL is an integer and any nonzero value means true, so it is turned into a bool before
        // it is compared.
        if ((MvServiceIsRunning(GetServiceName(), nullptr) != FALSE) == running)
            return true;
        usleep(100 * 1000);
    }
    // One more probe after the last sleep, so a change in the final 100 ms still counts.
    return (MvServiceIsRunning(GetServiceName(), nullptr) != FALSE) == running;
}

// How long a starter waits for the service to say whether it runs.
constexpr DWORD kStartWaitMs = 60000;

// Starts the program recorded in ImagePath, which need not be the one running this command, and
// waits for its answer. A service that runs already gives FALSE with
// ERROR_SERVICE_ALREADY_RUNNING.
BOOL startThisService() {
    if (MvServiceIsRunning(GetServiceName(), nullptr))
        return RefuseAlreadyRunning(MessageInformation);
    HKEY key = nullptr;
    char image[1024] = {};
    // One byte of the zero-filled buffer is kept back, so the path ends with a NUL even if the
    // stored value has none.
    DWORD size = sizeof image - 1;
    DWORD type = 0;
    LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, serviceKeyName().c_str(), 0, KEY_READ, &key);
    if (rc == ERROR_SUCCESS) {
        rc = RegQueryValueEx(key, "ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(image),
                             &size);
        RegCloseKey(key);
    }
    // An empty or relative path is treated like a missing key, so only an absolute path is
    // started.
    if (rc != ERROR_SUCCESS || image[0] != '/')
        return refuse("The service is not installed", ERROR_SERVICE_DOES_NOT_EXIST);
    // The program gets no words after its name. ParseServiceCommandLine takes that as the order to
    // run as the service.
    const char* argv[] = {image, nullptr};
    int statusFd = -1;
    if (!MvServiceSpawnDetachedWithStatus(image, argv, &statusFd)) {
        ShowServiceMessage("The service could not be started", MessageError);
        return FALSE;
    }
    // Started means the server answered that it runs, not just that a
    // process came up: a port taken by another program fails here.
    char said[4096];
    // The service answers through FinishStartStatus, which sends a NUL byte once the server is up.
    // Until then its warnings and errors arrive as text and are collected in said.
    BOOL started = MvServiceReadStartStatus(statusFd, kStartWaitMs, said, sizeof said);
    ::close(statusFd);
    // The text is shown whether or not the start succeeded, since a service can warn and still
    // come up.
    if (said[0] != '\0')
        ShowServiceMessage(said, MessageError);
    if (!started)
        return refuse("The service did not start", ShellErrorStartFailed);
    ShowServiceMessage("The service is started", MessageInformation);
    return TRUE;
}

BOOL refuseAccess() {
    return refuse("The service cannot be controlled: access denied", ERROR_ACCESS_DENIED);
}

// Asks for the stop, then waits about 30 seconds for the run lock to go and up to 5 more for the
// process to end. FALSE is also the answer when there was nothing to stop.
BOOL stopThisService() {
    DWORD pid = 0;
    const char* failed = "The service could not be stopped\nThe Application Event Log may "
                         "contain further information";
    if (!MvServiceRequestStop(GetServiceName(), &pid)) {
        // The reason is read before any message is shown, because showing one may change the last
        // error.
        DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED)
            return refuseAccess();
        if (error != ERROR_SERVICE_NOT_ACTIVE)
            return refuse(failed, ShellErrorStopFailed); // it refused the stop
        ShowServiceMessage("The service has not been started", MessageInformation);
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return FALSE;
    }
    // The run lock goes just before the process ends; the stop is done when
    // the process is gone too. Without a process only a waiting restart ended.
    if (pid != 0 && (!waitRunning(false, 30) || !MvServiceWaitExit(pid, 5000)))
        return refuse(failed, ShellErrorStopFailed);
    ShowServiceMessage("The service is stopped", MessageInformation);
    return TRUE;
}

// Running and start pending both give TRUE, so the program ends with 0 for them. A stopped service
// gives FALSE with ERROR_SERVICE_NOT_ACTIVE, which lets a script tell the states apart.
BOOL showThisServiceStatus() {
    if (MvServiceIsRunning(GetServiceName(), nullptr)) {
        ShowServiceMessage("The service is running", MessageInformation);
        return TRUE;
    }
    // This reads the error left by MvServiceIsRunning, so no other call may come between the two.
    if (GetLastError() == ERROR_ACCESS_DENIED)
        return refuseAccess();
    // Pending means that a process in bootThisService holds the boot lock during its wait.
    if (MvServiceIsBootPending(GetServiceName(), nullptr)) {
        ShowServiceMessage("Service start pending\nCheckpoint: 0\n", MessageInformation);
        return TRUE;
    }
    ShowServiceMessage("The service is stopped", MessageInformation);
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return FALSE;
}

// "-boot", the crash handler's restart: wait, then start. While it waits it
// holds the boot lock, so the service shows as start pending and "-stop" can
// end the wait (SIGTERM, which this process takes as it comes).
BOOL bootThisService() {
    int lockFd = -1;
    if (!MvServiceTakeBootLock(GetServiceName(), &lockFd)) {
        if (GetLastError() == ERROR_ALREADY_EXISTS)
            return TRUE; // another restart already waits
        return FALSE;
    }
    ::signal(SIGTERM, SIG_DFL);
    // A blocked signal stays blocked across fork and exec, and RunServiceProcess blocks SIGTERM. A
    // restart that inherited that mask would not end on SIGTERM during its wait.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &term, nullptr);
    Sleep(30000);
    // The boot lock is still held during the start. If the service came up in the meantime,
    // startThisService refuses and no second one is started.
    BOOL ok = startThisService();
    // The result of the start is put back after the lock is dropped, since dropping it may change
    // the last error.
    DWORD error = GetLastError();
    MvServiceDropBootLock(GetServiceName(), lockFd);
    SetLastError(error);
    return ok;
}

// How long "-control" waits for the service to acknowledge its code.
constexpr DWORD kControlWaitMs = 30000;

// "-control CODE": the code goes to the running service's control socket;
// the service acknowledges before it acts (a dump may still be written).
BOOL controlThisService(DWORD code) {
    if (!MvServiceSendControl(GetServiceName(), code, kControlWaitMs)) {
        DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED)
            return refuseAccess();
        if (error == ERROR_SERVICE_NOT_ACTIVE)
            return refuse("The service has not been started", ERROR_SERVICE_NOT_ACTIVE);
        // There may be no text for a code, so the null case is handled before the text is
        // formatted.
        const char* words = MvErrorText(error);
        char text[256];
        // snprintf cuts a long text to fit the buffer and still ends it with a NUL.
        std::snprintf(text, sizeof text, "The service did not take control code %u: %s (%u)",
                      static_cast<unsigned>(code), words != nullptr ? words : "error",
                      static_cast<unsigned>(error));
        return refuse(text, error);
    }
    char text[64];
    std::snprintf(text, sizeof text, "The service took control code %u",
                  static_cast<unsigned>(code));
    ShowServiceMessage(text, MessageInformation);
    return TRUE;
}

// A user control code: a decimal number from 128 to 255.
bool parseControlCode(const char* word, DWORD* code) {
    // strtoul would skip leading blanks and accept a sign, so the first character must be a digit.
    // The null case is a "-control" with nothing after it.
    if (word == nullptr || *word < '0' || *word > '9')
        return false;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    unsigned long value = std::strtoul(word, &end, 10);
    // The end pointer must have reached the end of the word: "200" passes, "200x" stops at the x
    // and is refused. The lower limit matches controlThread, which hands codes to the user routine
    // only from 128 up.
    if (errno != 0 || *end != '\0' || value < 128 || value > 255)
        return false;
    *code = static_cast<DWORD>(value);
    return true;
}

// Silence skips the call itself here. Only a "-silent" or "-boot" earlier on the command line has
// that effect.
void showLocalHostListOption() {
    if (!g_silent)
        ShowLocalHostList();
}

} // namespace

// RunServiceProcess calls this before it starts the service main thread, so that thread's messages
// can reach the starter. A pipe that is already open is kept.
void OpenStartStatus() {
    std::lock_guard<std::mutex> guard(g_startStatusLock);
    if (g_startStatusFd < 0)
        g_startStatusFd = MvServiceTakeStartStatus();
}

// The first call decides. serviceMain reports TRUE once the server is up; the FALSE at the end of
// the run then finds the pipe closed and does nothing. If the start failed, that last call closes
// the pipe without the NUL byte.
void FinishStartStatus(BOOL started) {
    std::lock_guard<std::mutex> guard(g_startStatusLock);
    if (g_startStatusFd < 0)
        return;
    if (started)
        writeStartStatus("", 1); // the NUL byte: it runs
    ::close(g_startStatusFd);
    // From here on messages go to the terminal only, and a later call returns early instead of
    // closing a number that may belong to another file.
    g_startStatusFd = -1;
}

// Returns 1 in every case, also for a null text or in silent mode. It does not keep the last
// error, so callers that need a certain code set it afterwards.
int ShowServiceMessage(const char* text, ServiceMessageKind kind) {
    if (text == nullptr)
        return 1;
    if (kind != MessageInformation) {
        // A starter waiting on the run hears why it failed, silent or not.
        std::lock_guard<std::mutex> guard(g_startStatusLock);
        // The pipe carries one message per line, so a newline is added where the text does not end
        // with one.
        if (g_startStatusFd >= 0) {
            size_t len = std::strlen(text);
            writeStartStatus(text, len);
            if (len == 0 || text[len - 1] != '\n')
                writeStartStatus("\n", 1);
        }
    }
    if (g_silent)
        return 1;
    FILE* out = kind == MessageInformation ? stdout : stderr;
    // One write for the whole line: the services of a try-out share the
    // terminal, and stderr is unbuffered.
    std::string line = text;
    // A text that already ends in a newline gets no second one; an empty text becomes a blank
    // line.
    if (line.empty() || line.back() != '\n')
        line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
    // stdout is buffered when it goes to a file or pipe. The flush keeps its lines in order with
    // those on stderr.
    std::fflush(out);
    return 1;
}

// Returns FALSE so that callers can return it directly. The kind matters: serviceMainThread passes
// MessageError, which also reaches a waiting starter, while startThisService passes
// MessageInformation, which goes to stdout only.
BOOL RefuseAlreadyRunning(ServiceMessageKind kind) {
    // Several services share a terminal (scripts/run): each says who it is.
    DWORD pid = 0;
    // Called for the pid alone. If the service ended in the meantime the pid may stay 0, and the
    // text then leaves it out.
    MvServiceIsRunning(GetServiceName(), &pid);
    std::string text = std::string(GetServiceName()) + ": The service is already running";
    if (pid != 0)
        text += " (pid " + std::to_string(pid) + ")";
    ShowServiceMessage(text.c_str(), kind);
    SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
    return FALSE;
}

DWORD ShowApiFailure(const char* functionName) {
    // The last error is read before anything else can change it. If it is 0 there is nothing to
    // report, and no message is shown.
    DWORD error = GetLastError();
    if (error == 0)
        return 0;
    char text[1024];
    const char* words = MvErrorText(error);
    if (functionName != nullptr)
        std::snprintf(text, sizeof text, "%s failed with error: %ld\n%s", functionName,
                      static_cast<long>(error), words != nullptr ? words : "");
    else
        std::snprintf(text, sizeof text, "Error: %ld\n%s", static_cast<long>(error),
                      words != nullptr ? words : "");
    ShowServiceMessage(text, MessageError);
    // Callers return FALSE right after this, and ServiceProgramMain then takes its result from the
    // last error, so the value is put back once the text is shown.
    SetLastError(error);
    return error;
}

const char* GetServiceVersion(BOOL full) {
    // Built on the first call and kept until the program ends, so the returned pointer stays valid
    // and callers must not free it. The language makes this first construction safe between
    // threads.
    static const std::string shortText = [] {
        char text[32] = {};
        GetProductVersionString(nullptr, text, sizeof text);
        return std::string(text[0] != '\0' ? text : "(unknown version)");
    }();
    // Falls back to shortText when there is no long version, so shortText has to be built first.
    static const std::string longText = [] {
        char text[64] = {};
        GetFullProductVersionString2(nullptr, text, sizeof text);
        return text[0] != '\0' ? std::string(text) : shortText;
    }();
    return full ? longText.c_str() : shortText.c_str();
}

const char* GetFileVersionText() {
    static const std::string text = [] {
        char version[64] = {};
        GetFullProductVersionString(nullptr, version, sizeof version);
        return std::string(version[0] != '\0' ? version : "(unknown version)");
    }();
    return text.c_str();
}

// Reads the words from left to right. "-version", "-ipaddress" and the help words act at once,
// even if a later word is refused. FALSE means that a message was shown and the last error is
// ERROR_INVALID_PARAMETER.
BOOL ParseServiceCommandLine(int argc, char** argv, ServiceOptions* options) {
    options->Action = ServiceActionNone;
    // With no time limit the running service waits for the stop event alone.
    options->WaitTime = INFINITE;
    options->Silent = 0;
    options->Control = 0;
    // No words at all means run as the service, which is how startThisService launches it.
    if (argc < 2) {
        options->Action = ServiceActionRun;
        return TRUE;
    }
    // Words act in their order: "-silent" (or "-boot") silences what follows it.
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (strcasecmp(word, "-silent") == 0) {
            options->Silent = 1;
            g_silent = true;
            continue;
        }
        if (strcasecmp(word, "-version") == 0) {
            std::string text = std::string("Version: ") + GetServiceVersion(FALSE);
            ShowServiceMessage(text.c_str(), MessageInformation);
            continue;
        }
        if (strcasecmp(word, "-ipaddress") == 0) {
            showLocalHostListOption();
            continue;
        }
        if (strcasecmp(word, "--help") == 0 || strcasecmp(word, "-help") == 0) {
            showUsage(GetServiceName());
            continue;
        }
        const WordAction* found = nullptr;
        for (const WordAction& row : kActions)
            if (strcasecmp(word, row.word) == 0)
                found = &row;
        // Static, because found points to it after this block and goes through the same
        // single-action check as the rows of kActions.
        static constexpr WordAction kControl{"-control", ServiceActionControl};
        if (strcasecmp(word, kControl.word) == 0) {
            // Moving i on consumes the value, so the loop does not read it as a word of its own.
            // For "-control 200", Control becomes 200 and the loop goes on after the 200.
            const char* value = i + 1 < argc ? argv[++i] : nullptr;
            if (!parseControlCode(value, &options->Control)) {
                ShowServiceMessage("-control takes a user control code from 128 to 255",
                                   MessageError);
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            found = &kControl;
        }
        if (found == nullptr) {
            ShowServiceMessage("Unrecognised command line option", MessageError);
            showUsage(GetServiceName());
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // The same action given twice is refused too, as in "-stop -stop".
        if (options->Action != ServiceActionNone) {
            ShowServiceMessage("You must specify exactly one of the following:\n"
                               "-install -remove -start -stop -status\n",
                               MessageError);
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        options->Action = found->action;
        if (found->action == ServiceActionBoot) {
            options->Silent = 1;
            g_silent = true;
        }
    }
    return TRUE;
}

DWORD ServiceProgramMain(int argc, char** argv) {
    // A write past the file-size limit fails with EFBIG, which the writers
    // report, instead of killing the process in the middle of its sessions.
    ::signal(SIGXFSZ, SIG_IGN);
    ServiceOptions options{};
    if (!ParseServiceCommandLine(argc, argv, &options))
        return GetLastError();
    g_silent = options.Silent != 0;
    BOOL ok = TRUE;
    switch (options.Action) {
    // Only words such as "-version" or "-silent" were given; the parser has already done their
    // work.
    case ServiceActionNone:
        return 0;
    case ServiceActionInstall:
        ok = installThisService();
        break;
    case ServiceActionRemove:
        ok = removeThisService();
        break;
    case ServiceActionStatus:
        ok = showThisServiceStatus();
        break;
    case ServiceActionStart:
        ok = startThisService();
        break;
    case ServiceActionStop:
        ok = stopThisService();
        break;
    case ServiceActionUpdate:
        ok = updateThisService();
        break;
    case ServiceActionBoot:
        ok = bootThisService();
        break;
    case ServiceActionRun:
        ok = RunServiceProcess(&options);
        break;
    case ServiceActionControl:
        ok = controlThisService(options.Control);
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    if (ok)
        return 0;
    // An action that failed without leaving a reason still gives a nonzero result.
    DWORD error = GetLastError();
    return error != 0 ? error : ERROR_GEN_FAILURE;
}

// A process exit status holds only 8 bits, so a larger code is also printed in full.
// ERROR_SERVICE_ALREADY_RUNNING, 1056, is printed as 0x00000420.
int ServiceProgramExit(DWORD code) {
    int status = MvExitStatus(code);
    if (code > 255 && !g_silent)
        std::fprintf(stderr, "%s: exit code 0x%08X\n", GetServiceName(), code);
    return status;
}
