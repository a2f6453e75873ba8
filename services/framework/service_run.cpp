// Running the program as the service: main loop, service main thread, stop
// event and control codes.
//
// Threads: the main thread runs the loop that ticks the timer queue once a
// second and turns SIGTERM/SIGINT into a stop; the service main thread takes
// the run lock and runs ServiceMain; the control thread accepts control codes
// on the service's socket. The stop event is the only signal from the loop or
// the control thread to ServiceMain.
#include "service_shell.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "platform/registry.h"
#include "platform/service.h"
#include "postkit_crash.h"
#include "server.h"
#include "timer_queue.h"

ProtocolDumpRoutineType ProtocolDumpRoutine = nullptr;

namespace {

// The stop event: manual reset, set once per run.
std::mutex g_stopLock;
std::condition_variable g_stopChanged;
bool g_stopSet = false;

std::atomic<DWORD> g_startCheckpoint{1};
std::atomic<DWORD> g_stopCheckpoint{1};

ServerRoutines g_routines{StartServer, StopServer, DispatchUserControl};

int g_quitFd = -1; // the main loop's quit message: the exit code + 1

void postQuit(DWORD exitCode) {
    uint64_t value = static_cast<uint64_t>(exitCode) + 1;
    ssize_t ignored = ::write(g_quitFd, &value, sizeof value);
    (void)ignored;
}

bool waitStop(DWORD milliseconds) {
    std::unique_lock<std::mutex> lock(g_stopLock);
    if (milliseconds == INFINITE) {
        g_stopChanged.wait(lock, [] { return g_stopSet; });
        return true;
    }
    return g_stopChanged.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                  [] { return g_stopSet; });
}

// Control codes from the socket: stop codes set the stop event; codes of 128
// and more are acknowledged before they are handled, so a waiting sender knows
// the service saw its code.
void controlThread(int listenFd, int wakeFd) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        DWORD code = 0;
        int sender = -1;
        if (!MvServiceControlAccept(listenFd, &code, &sender)) {
            // Out of descriptors the sender stays queued and poll answers at
            // once: wait a moment instead of spinning.
            DWORD error = GetLastError();
            if (error != ERROR_ACCESS_DENIED && error != ERROR_INVALID_DATA)
                ::usleep(50 * 1000);
            continue;
        }
        if (code == MV_SERVICE_CONTROL_STOP || code == 5 /* shutdown */) {
            ReportStopPending(5000);
            MvServiceControlAck(sender);
            SignalServiceStop();
        } else if (code >= 128) {
            MvServiceControlAck(sender);
            if (g_routines.UserControl != nullptr)
                g_routines.UserControl(code);
        } else {
            MvServiceControlAck(sender);
        }
    }
}

// Returns FALSE when the server did not start (its reason is in the logs).
bool serviceMain(ServiceOptions* options) {
    ReportStartPending(3000);
    bool started = g_routines.Start() != FALSE;
    // A service that has lost its hive locks would commit into a log other
    // processes no longer read: refuse to run rather than lose settings and ids.
    if (started && MvRegCheckHiveLocks() == ERROR_NOT_LOCKED) {
        ShowServiceMessage("The configuration hive's locks are not held", MessageError);
        started = false;
    }
    if (started) {
        FinishStartStatus(TRUE);
        ReportServiceStatus(4, 0, 0, 0, 0);
        QorExpInit();
        // A supervisor that restarts or ends the suite itself (scripts/run)
        // turns the crash restart off: a restart it did not start would
        // outlive it.
        if (const char* restart = std::getenv("MERVANE_CRASH_RESTART");
            restart != nullptr && std::strcmp(restart, "0") == 0)
            QorExpNoRestart();
        waitStop(options->WaitTime);
        QorExpNoRestart();
    }
    g_routines.Stop();
    ReportServiceStatus(1, 0, 0, 0, 0);
    return started;
}

// Returns the exit code of the run.
DWORD serviceMainThread(ServiceOptions* options) {
    int lockFd = -1;
    if (!MvServiceTakeRunLock(GetServiceName(), &lockFd)) {
        DWORD error = GetLastError();
        // Another process holds the run lock: the status of a service that
        // runs already, as -start gives it.
        if (error == ERROR_ALREADY_EXISTS) {
            RefuseAlreadyRunning(MessageError);
            return ERROR_SERVICE_ALREADY_RUNNING;
        }
        return error;
    }
    {
        std::lock_guard<std::mutex> guard(g_stopLock);
        g_stopSet = false;
    }
    int listenFd = MvServiceControlListen(GetServiceName());
    int wakeFd = ::eventfd(0, EFD_CLOEXEC);
    std::thread control;
    try {
        if (listenFd >= 0 && wakeFd >= 0)
            control = std::thread(controlThread, listenFd, wakeFd);
    } catch (const std::system_error&) {
        // Without its control thread the service still stops on SIGTERM.
    }

    // A stop before the server is fully up is honoured once it is.
    bool started = serviceMain(options);

    if (control.joinable()) {
        uint64_t one = 1;
        ssize_t ignored = ::write(wakeFd, &one, sizeof one);
        (void)ignored;
        control.join();
    }
    if (wakeFd >= 0)
        ::close(wakeFd);
    MvServiceControlClose(GetServiceName(), listenFd);
    MvServiceDropRunLock(GetServiceName(), lockFd);
    // A failed start is a failed run: the exit code says so.
    return started ? 0 : ShellErrorNoArguments;
}

} // namespace

void SignalServiceStop() {
    std::lock_guard<std::mutex> guard(g_stopLock);
    g_stopSet = true;
    g_stopChanged.notify_all();
}

BOOL ReportServiceStatus(DWORD, DWORD, DWORD, DWORD, DWORD) {
    // No service manager listens; the run lock and control socket tell others.
    return TRUE;
}

void ReportStartPending(DWORD waitHint) {
    ReportServiceStatus(2, 0, 0, g_startCheckpoint++, waitHint);
}

void ReportStopPending(DWORD waitHint) {
    ReportServiceStatus(3, 0, 0, g_stopCheckpoint++, waitHint);
}

void SetServerRoutines(const ServerRoutines* routines) {
    if (routines != nullptr)
        g_routines = *routines;
}

BOOL RunServiceProcess(ServiceOptions* options) {
    // Stop signals are taken by the main loop only; every thread started from
    // here inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    OpenStartStatus();
    int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    g_quitFd = ::eventfd(0, EFD_CLOEXEC);
    if (signalFd < 0 || g_quitFd < 0 || !StartTimerQueue()) {
        SetLastErrorFromErrno();
        return FALSE;
    }

    std::thread mainThread;
    try {
        mainThread = std::thread([options] { postQuit(serviceMainThread(options)); });
    } catch (const std::system_error& error) {
        ::close(signalFd);
        ::close(g_quitFd);
        g_quitFd = -1;
        SetLastError(Win32FromErrno(error.code().value()));
        return FALSE;
    }

    DWORD exitCode = 0;
    ULONGLONG nextTick = GetTickCount64() + TimerQueue::kTickInterval;
    for (;;) {
        ULONGLONG now = GetTickCount64();
        if (now >= nextTick) {
            TimerQueueTick();
            nextTick = now + TimerQueue::kTickInterval;
        }
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {g_quitFd, POLLIN, 0}};
        int ready = ::poll(fds, 2, static_cast<int>(nextTick - now));
        if (ready < 0 && errno != EINTR) {
            // The loop cannot go on: stop the service rather than wait forever for it.
            SignalServiceStop();
            break;
        }
        if (ready <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signalFd, &info, sizeof info) == sizeof info)
                SignalServiceStop();
        }
        if (fds[1].revents & POLLIN) {
            uint64_t value = 0;
            if (::read(g_quitFd, &value, sizeof value) == sizeof value) {
                exitCode = static_cast<DWORD>(value - 1);
                break;
            }
        }
    }
    mainThread.join();
    ::close(signalFd);
    ::close(g_quitFd);
    g_quitFd = -1;
    // A run that never said it started tells its starter now, when all is
    // torn down and the run lock is gone.
    FinishStartStatus(FALSE);
    if (exitCode != 0) {
        SetLastError(exitCode);
        return FALSE;
    }
    return TRUE;
}
