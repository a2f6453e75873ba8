// mvfcgi - hosts one web-server extension (include/web_extension.h) behind a
// FastCGI web server such as lighttpd.
//
//   mvfcgi NAME [--socket PATH] [--threads N]
//
// Loads "<plug-in folder>/NAME.so" by absolute path, calls its
// GetExtensionVersion, then serves FastCGI on the socket the web server passes
// as standard input (lighttpd's bin-path), or on a socket of its own at PATH
// (mode 0600). N threads (2 per CPU by default) each wait in FCGX_Accept_r.
// A request body over 1 MiB is answered 413 without the extension. SIGTERM or
// SIGINT: stop accepting, let running and pending requests end, call
// TerminateExtension, exit 0. Started by the web server (bin-path), it stops
// so when the web server ends, however it ends: a host left behind would keep
// its socket answering, and the next web server on it would adopt the host of
// an old build. A refused start-up exits 1 with the reason on stderr, which
// lighttpd logs before it answers 503.
//
// Each request builds its page in memory freed when it ends. The allocator is
// told to keep such memory (keepRequestMemory), not to hand it back to the
// kernel after every request.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <malloc.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fcgiapp.h>

#include "platform/error_text.h"
#include "platform/plugins.h"
#include "web_extension.h"
#include "program_help.h"

namespace {

constexpr unsigned long kMaxBody = 1024 * 1024;

// The queue of connections on a socket of its own (--socket): each request
// comes on a connection of its own, and a web server that finds the queue
// full may fail the request (lighttpd answers 500), so it holds as many as
// the kernel allows (net.core.somaxconn cuts it). With bin-path the web
// server makes the socket and sizes its queue (lighttpd-conf).
constexpr int kListenBacklog = 4096;

// glibc returns the free top of a thread's arena to the kernel once it passes
// 128 KiB: with pages of some 60 KiB built and freed per request, every
// request then paid an madvise (a TLB flush across all the host's threads)
// and faulted the pages in again, under the address space's lock; under load
// that made up most of a page's time. Blocks up to kKeptBlock come from the
// arenas, and each arena keeps up to kKeptFree free.
constexpr int kKeptBlock = 4 * 1024 * 1024;
constexpr int kKeptFree = 8 * 1024 * 1024;

void keepRequestMemory() {
    mallopt(M_MMAP_THRESHOLD, kKeptBlock);
    mallopt(M_TRIM_THRESHOLD, kKeptFree);
}

struct Extension {
    HttpExtensionProcProc proc = nullptr;
    TerminateExtensionProc terminate = nullptr;
};

Extension extension;
int listenFd = 0;
std::atomic<bool> stopping{false};

// Requests the extension finishes later (WEB_STATUS_PENDING) are counted so
// that the host exits only after the last one has ended.
std::mutex pendingLock;
std::condition_variable pendingDone;
unsigned pending = 0;

// One request: the FastCGI request with its streams, and the block handed to
// the extension, which points into it.
struct Connection {
    FCGX_Request fcgx{};
    WebExtensionControlBlock block{};
    std::string method, query, contentType, body;
    size_t bodyRead = 0; // what ReadClient has handed out after Data
    bool headersSent = false;
};

Connection* connectionOf(WebConnectionId id) {
    return static_cast<Connection*>(id);
}

BOOL getServerVariable(WebConnectionId id, const char* name, char* buffer, DWORD* size) {
    Connection* c = connectionOf(id);
    if (c == nullptr || name == nullptr || size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const char* value = FCGX_GetParam(name, c->fcgx.envp);
    if (value == nullptr) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    size_t needed = strlen(value) + 1;
    if (buffer == nullptr || *size < needed) {
        *size = static_cast<DWORD>(needed);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(buffer, value, needed);
    *size = static_cast<DWORD>(needed);
    return TRUE;
}

BOOL writeClient(WebConnectionId id, const void* data, DWORD* bytes) {
    Connection* c = connectionOf(id);
    if (c == nullptr || bytes == nullptr || (data == nullptr && *bytes != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (*bytes == 0)
        return TRUE;
    if (FCGX_PutStr(static_cast<const char*>(data), static_cast<int>(*bytes), c->fcgx.out) < 0) {
        SetLastError(ERROR_NETNAME_DELETED);
        return FALSE;
    }
    return TRUE;
}

BOOL readClient(WebConnectionId id, void* buffer, DWORD* size) {
    Connection* c = connectionOf(id);
    if (c == nullptr || buffer == nullptr || size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The whole body was read before the extension was called.
    size_t left = c->body.size() - c->block.AvailableBytes - c->bodyRead;
    size_t n = std::min<size_t>(left, *size);
    memcpy(buffer, c->body.data() + c->block.AvailableBytes + c->bodyRead, n);
    c->bodyRead += n;
    *size = static_cast<DWORD>(n);
    return TRUE;
}

BOOL sendHeaders(WebConnectionId id, const char* status, const char* headers) {
    Connection* c = connectionOf(id);
    if (c == nullptr || status == nullptr || c->headersSent) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    c->headersSent = true;
    std::string head = "Status: ";
    head += status;
    head += "\r\n";
    if (headers != nullptr)
        head += headers;
    head += "\r\n";
    if (FCGX_PutStr(head.data(), static_cast<int>(head.size()), c->fcgx.out) < 0) {
        SetLastError(ERROR_NETNAME_DELETED);
        return FALSE;
    }
    return TRUE;
}

void answerPlain(Connection* c, const char* status) {
    std::string text = std::string("Status: ") + status +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: "
                       "no-store\r\n\r\n" +
                       status + "\n";
    FCGX_PutStr(text.data(), static_cast<int>(text.size()), c->fcgx.out);
    c->headersSent = true;
}

void finish(Connection* c, DWORD status) {
    if (status == WEB_STATUS_ERROR && !c->headersSent)
        answerPlain(c, "500 Internal Server Error");
    FCGX_Finish_r(&c->fcgx);
    delete c;
}

BOOL doneWithRequest(WebConnectionId id, DWORD status) {
    Connection* c = connectionOf(id);
    if (c == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    finish(c, status);
    std::lock_guard<std::mutex> hold(pendingLock);
    if (--pending == 0)
        pendingDone.notify_all();
    return TRUE;
}

const char* param(Connection* c, const char* name) {
    const char* value = FCGX_GetParam(name, c->fcgx.envp);
    return value != nullptr ? value : "";
}

// The query as the client sent it: the text after the '?' of REQUEST_URI.
// lighttpd's QUERY_STRING is normalised ("%zz" arrives as "%25zz"), which
// would let an escape the extension refuses pass as a '%'.
std::string rawQuery(Connection* c) {
    const char* uri = param(c, "REQUEST_URI");
    const char* mark = std::strchr(uri, '?');
    if (*uri == '\0')
        return param(c, "QUERY_STRING");
    return mark != nullptr ? std::string(mark + 1, std::strcspn(mark + 1, "#")) : "";
}

// Reads the body; FALSE when it is over the limit (or shorter than announced).
bool readBody(Connection* c) {
    const char* lengthText = param(c, "CONTENT_LENGTH");
    if (*lengthText == '\0')
        return true;
    char* end = nullptr;
    errno = 0;
    unsigned long long length = strtoull(lengthText, &end, 10);
    if (errno != 0 || *end != '\0' || length > kMaxBody)
        return false;
    c->body.resize(length);
    size_t got = 0;
    while (got < length) {
        int n = FCGX_GetStr(c->body.data() + got, static_cast<int>(length - got), c->fcgx.in);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    c->body.resize(got);
    return true;
}

void serve(Connection* c) {
    if (!readBody(c)) {
        answerPlain(c, "413 Content Too Large");
        finish(c, WEB_STATUS_SUCCESS);
        return;
    }
    c->method = param(c, "REQUEST_METHOD");
    c->query = rawQuery(c);
    c->contentType = param(c, "CONTENT_TYPE");
    WebExtensionControlBlock& b = c->block;
    b.Size = WEB_EXTENSION_CONTROL_BLOCK_SIZE;
    b.ConnectionId = c;
    b.Method = c->method.c_str();
    b.QueryString = c->query.c_str();
    b.ContentType = c->contentType.c_str();
    b.TotalBytes = static_cast<DWORD>(c->body.size());
    b.AvailableBytes = b.TotalBytes;
    b.Data = reinterpret_cast<const BYTE*>(c->body.data());
    b.GetServerVariable = getServerVariable;
    b.WriteClient = writeClient;
    b.ReadClient = readClient;
    b.SendHeaders = sendHeaders;
    b.DoneWithRequest = doneWithRequest;
    {
        // Counted before the call: the extension may end it on another thread
        // before HttpExtensionProc returns.
        std::lock_guard<std::mutex> hold(pendingLock);
        ++pending;
    }
    DWORD status = extension.proc(&b);
    if (status == WEB_STATUS_PENDING)
        return;
    doneWithRequest(c, status);
}

void worker() {
    while (!stopping.load()) {
        auto* c = new Connection;
        FCGX_InitRequest(&c->fcgx, listenFd, 0);
        if (FCGX_Accept_r(&c->fcgx) < 0) {
            FCGX_Free(&c->fcgx, 1);
            delete c;
            break;
        }
        serve(c);
    }
    // A listening socket that fails outside a stop stops the host.
    if (!stopping.load())
        kill(getpid(), SIGTERM);
}

int refuse(const std::string& reason) {
    fprintf(stderr, "mvfcgi: %s\n", reason.c_str());
    return 1;
}

std::string lastErrorText() {
    DWORD code = GetLastError();
    const char* text = MvErrorText(code);
    return text != nullptr ? text : "error " + std::to_string(code);
}

void usage(FILE* to) {
    fprintf(to, "usage: mvfcgi NAME [--socket PATH] [--threads N]\n"
                "Serves the web extension NAME.so of the plug-in folder over FastCGI, on\n"
                "standard input (as lighttpd's bin-path passes it) or on a socket at PATH.\n");
}

} // namespace

int main(int argc, char** argv) {
    std::string name, socketPath;
    unsigned threads = 2 * std::max(1u, std::thread::hardware_concurrency());
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(mvhelp::kText, stdout);
            return 0;
        } else if (a == "--socket" && i + 1 < argc) {
            socketPath = argv[++i];
        } else if (a == "--threads" && i + 1 < argc) {
            char* end = nullptr;
            long n = strtol(argv[++i], &end, 10);
            if (*end != '\0' || n < 1 || n > 1024) {
                usage(stderr);
                return 2;
            }
            threads = static_cast<unsigned>(n);
        } else if (name.empty() && !a.empty() && a[0] != '-') {
            name = a;
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (name.empty()) {
        usage(stderr);
        return 2;
    }

    // A host of the web server ends with it (SIGTERM when it ends); a web
    // server that ended before this was set has left it to another parent.
    if (socketPath.empty()) {
        pid_t webServer = getppid();
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != webServer)
            return refuse("the web server that started it has ended");
    }

    keepRequestMemory();
    HMODULE module = MvLoadPlugin((name + ".so").c_str());
    if (module == nullptr)
        return refuse("cannot load " + name + ".so: " + lastErrorText());
    auto version = reinterpret_cast<GetExtensionVersionProc>(dlsym(module, "GetExtensionVersion"));
    extension.proc = reinterpret_cast<HttpExtensionProcProc>(dlsym(module, "HttpExtensionProc"));
    extension.terminate =
        reinterpret_cast<TerminateExtensionProc>(dlsym(module, "TerminateExtension"));
    if (version == nullptr || extension.proc == nullptr)
        return refuse(name + ".so is not a web extension");

    // Signals are taken by the main thread alone, so block them before any
    // thread (the extension's included) starts.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    WebExtensionVersion info{};
    info.Size = WEB_EXTENSION_VERSION_SIZE;
    SetLastError(ERROR_SUCCESS);
    if (!version(&info))
        return refuse(name + " refused to start: " + lastErrorText());

    if (FCGX_Init() != 0)
        return refuse("cannot start the FastCGI library");
    if (!socketPath.empty()) {
        unlink(socketPath.c_str());
        mode_t old = umask(077);
        listenFd = FCGX_OpenSocket(socketPath.c_str(), kListenBacklog);
        umask(old);
        if (listenFd < 0)
            return refuse("cannot listen on " + socketPath + ": " + strerror(errno));
        chmod(socketPath.c_str(), 0600);
    } else {
        struct stat st {};
        if (fstat(0, &st) != 0 || !S_ISSOCK(st.st_mode))
            return refuse("standard input is not a FastCGI socket (use --socket PATH)");
        listenFd = 0;
    }

    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i)
        workers.emplace_back(worker);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    stopping.store(true);
    // Wakes every thread waiting in accept; requests being served run on.
    shutdown(listenFd, SHUT_RDWR);
    for (std::thread& t : workers)
        t.join();
    {
        std::unique_lock<std::mutex> hold(pendingLock);
        pendingDone.wait(hold, [] { return pending == 0; });
    }
    if (extension.terminate != nullptr)
        extension.terminate(0);
    if (!socketPath.empty())
        unlink(socketPath.c_str());
    return 0;
}
