// Radwarden's exported functions: requests opened, sent with retries, read and closed.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "radius/radwarden/library.h"
#include "radius/radwarden/packet.h"
#include "radwarden.h"
#include "support/postkit/crash_handler.h"

// Gives callers a C interface for building a RADIUS request, sending it over UDP with retries and
// reading the outcome. OpenRequest makes a request object that the caller owns until CloseRequest
// deletes it; in between, AddOption or SetAcctOptions change its attributes, SendRequest sends it
// and GetOptionValue looks up options in it. The calls that work on requests run through guarded,
// which refuses them when start-up failed and turns exceptions into a status code. They share one
// LibraryState with the dictionary, log, local addresses and packet identifier counter. Addresses
// and ports arrive in network byte order.
#define RADWARDEN_EXPORT extern "C" __attribute__((visibility("default")))

using namespace radwarden;

namespace {

// Used when the caller passes a total wait of 0.
constexpr DWORD kDefaultWaitMs = 5000;
// A larger total is refused, not shortened.
constexpr DWORD kMaxWaitMs = 30000;
// Used when the caller's port is 0; accounting requests then go to kAcctPort instead.
constexpr WORD kAuthPort = 1645;
constexpr WORD kAcctPort = 1646;
constexpr size_t kMaxAttributeText = 127;
constexpr size_t kMaxSessionId = 127;
constexpr size_t kMaxOption = 63;

// Runs an export's body with the library started; an exception becomes status 1.
template <typename Body> WORD guarded(const char* name, Body body) {
    // Exceptions must not cross the C interface, so the body runs inside this try. A start-up
    // status other than 0 is kept for the life of the process, so every later call through here
    // fails the same way.
    try {
        LibraryState& lib = Library();
        if (lib.startup != 0) {
            lib.log.Write(LoggerCritical, "Could not load dictionary file");
            return RADWARDEN_FAILED;
        }
        return body(lib);
    } catch (...) {
        // Library() may itself be what threw, for instance when start-up ran out of memory, and
        // calling it again can throw again. The inner try keeps that from leaving the handler.
        try {
            Library().log.Write(LoggerCritical, "Exception Error: Radwarden.%s", name);
        } catch (...) {
        }
        return RADWARDEN_FAILED;
    }
}

// Per-try waits: 1,000, 2,000, 2,005, 4,000, then doubling.
DWORD nextWait(DWORD wait) {
    // The value 2005 marks the second wait of about two seconds. Without it, 2000 would double
    // straight to 4000 and one try would be lost.
    if (wait == 2000)
        return 2005;
    if (wait == 2005)
        return 4000;
    return wait * 2;
}

// Null, empty or overlong text adds nothing and reports nothing: 127 characters are kept, 128 are
// left out. A user name left out here surfaces in sendRequest, which fails when it finds no user
// name.
void addText(CRadCPacket& p, DWORD code, const char* text) {
    if (text && *text && strlen(text) <= kMaxAttributeText)
        p.AddAttribute(code, std::string_view(text));
}

// Fills a new request; 0 or the status to answer.
WORD createPacket(CRadCPacket& p, const char* user, const char* password, DWORD nas,
                  const char* secret, DWORD flags, const char* nasId) {
    // The secret is stored before any attribute or password is added.
    p.PutSecret(secret);
    // A user name that reads as an IP address is refused unless the caller allows it by flag.
    if (IsDottedQuad(user) && !(flags & RADWARDEN_FLAG_ADDRESS_USER)) {
        RADWARDEN_LOG(p, LoggerWarning, "Invalid Parameters: The entity given is an IP Address: %s",
                      user);
        return RADWARDEN_INVALID_PARAMETER;
    }
    // Either flag makes the request standard, which keeps the Qor options out below and makes
    // AddOption refuse later. Only RADWARDEN_FLAG_STANDARD also selects the framed attribute set.
    if (flags & (RADWARDEN_FLAG_STANDARD | RADWARDEN_FLAG_STANDARD_NO_FRAMED))
        p.standard = true;
    // An accounting request gets just the identifying attributes here; SetAcctOptions supplies the
    // rest.
    if (!(flags & RADWARDEN_FLAG_ACCOUNTING)) {
        if (!p.standard) {
            if (flags & RADWARDEN_FLAG_REAL_ONLY)
                p.AddQorOption("RealOnly", RADWARDEN_FLAG_REAL_ONLY);
            // Alias wins when both the alias and user ID flags are set, while RealOnly can go with
            // either.
            if (flags & RADWARDEN_FLAG_ALIAS)
                p.AddQorOption("Alias", RADWARDEN_FLAG_ALIAS);
            else if (flags & RADWARDEN_FLAG_USER_ID)
                p.AddQorOption("UserID", RADWARDEN_FLAG_USER_ID);
        }
        if (password && *password) {
            if (flags & RADWARDEN_FLAG_STANDARD) {
                p.AddAttribute(AttrFramedProtocol, 1);
                p.AddAttribute(AttrServiceType, 2);
                p.AddAttribute(AttrNasPort, 1);
            } else {
                p.AddAttribute(AttrServiceType, 8);
                p.AddAttribute(AttrNasPortType, 5);
            }
            if (!p.SetPassword(password))
                return RADWARDEN_FAILED;
        } else {
            p.AddAttribute(AttrServiceType, 99);
            p.AddAttribute(AttrNasPortType, 5);
            p.noPassword = true;
        }
    }
    addText(p, AttrNasIdentifier, nasId);
    p.AddAttribute(AttrNasIpAddress, nas);
    addText(p, AttrUserName, user);
    return RADWARDEN_OK;
}

// Sends one request and waits for its answer. RADWARDEN_OK means that the exchange ran its course,
// even without an answer; the outcome itself is in result. On a failure status, result keeps the
// value that the caller set.
WORD sendRequest(LibraryState& lib, CRadCPacket& p, DWORD server, WORD port, DWORD totalWait,
                 DWORD* result) {
    p.OpenLog();
    const RadiusAttribute* userName = p.FindAttribute(AttrUserName);
    if (!userName) {
        RADWARDEN_LOG(p, LoggerWarning, "SendRequest: could not find user name in packet");
        return RADWARDEN_FAILED;
    }
    // A copy, because the steps below change the packet that userName points into.
    const std::string user = userName->value;
    // The port comes in network byte order; 0 reads the same in either order and selects the
    // default for the packet's code.
    WORD hostPort = ntohs(port);
    if (hostPort == 0)
        hostPort = p.code == CodeAccountingRequest ? kAcctPort : kAuthPort;
    WORD status = RADWARDEN_FAILED;
    const std::string serverText = DottedAddress(ntohl(server));
    {
        // The socket lives only in this block, so it is destroyed before the closing log line and
        // CloseLog.
        RadiusSocket socket(lib.log, kReceiveBufferSize);
        socket.SetLocalAddresses(p.nasAddress, lib.local);
        if (totalWait == 0)
            totalWait = kDefaultWaitMs;
        try {
            if (!socket.Open() || !socket.Connect(ntohl(server), hostPort)) {
                status = RADWARDEN_SOCKET_FAILED;
            } else {
                // The counter is shared by all requests and the mask wraps it from 255 to 0. One
                // identifier serves all tries of this call, since the packet is built once and
                // resent unchanged.
                const BYTE id = static_cast<BYTE>(lib.nextIdentifier.fetch_add(1) & 0xFF);
                if (p.noPassword) {
                    char marker[40];
                    // The name is cut or padded to exactly nine characters: user "bob" with id 7
                    // gives "$$bob", six spaces, then "7$$". The longest result has 16 characters,
                    // well within the buffer.
                    snprintf(marker, sizeof marker, "$$%-9.9s%d$$", user.c_str(), id);
                    p.SetPassword(marker);
                }
                RADWARDEN_LOG(p, LoggerDebug, "Building %s id=%d", PacketCodeName(p.code), id);
                BYTE packet[kBuildBufferSize];
                size_t length = 0;
                if (!p.BuildReply(id, packet, sizeof packet, length)) {
                    status = RADWARDEN_FAILED;
                } else {
                    const bool noPassword = p.noPassword;
                    DWORD wait = 1000;
                    DWORD used = 0;
                    for (int attempt = 0;; ++attempt) {
                        // The budget is checked only before a try, so the last wait may run past
                        // it. With the default 5000, the waits are 1000, 2000 and 2005; used is
                        // then 5005 and the loop ends after three sends.
                        if (used >= totalWait) {
                            *result = RADWARDEN_RESULT_NO_ANSWER;
                            status = RADWARDEN_OK;
                            break;
                        }
                        RADWARDEN_LOG(p, LoggerDebug,
                                      "Sending %s - %s id:%d Srvr:%s Len:%u(retry=%d)\n",
                                      PacketCodeName(p.code), user.c_str(), id, serverText.c_str(),
                                      static_cast<unsigned>(length), attempt);
                        socket.Send(packet, static_cast<long>(length));
                        if (socket.Receive(wait)) {
                            // Judge takes the server address in network order as the caller gave
                            // it, unlike Connect above, which takes host order.
                            const DWORD judged =
                                p.Judge(socket.data(), socket.received(), id, server);
                            // A break inside the switch leaves only the switch, so this flag
                            // decides whether the retry loop ends too.
                            bool done = true;
                            switch (judged) {
                            // An accept without a password gets its own result, so the caller can
                            // tell it from one where a password was checked.
                            case CodeAccessAccept:
                                *result = noPassword ? RADWARDEN_RESULT_ACCEPT_NO_PASSWORD
                                                     : RADWARDEN_RESULT_ACCEPT;
                                break;
                            case CodeAccessReject:
                            case RADWARDEN_RESULT_INVALID_USER:
                            case RADWARDEN_RESULT_REJECT_OPTIONS:
                                *result = judged;
                                break;
                            case RADWARDEN_RESULT_ACCEPT_OPTIONS:
                                *result = noPassword ? RADWARDEN_RESULT_ACCEPT_OPTIONS_NO_PASSWORD
                                                     : RADWARDEN_RESULT_ACCEPT_OPTIONS;
                                break;
                            case CodeAccountingResponse: {
                                // An accounting answer is reported as the status type held in the
                                // packet, or as the response code when there is none.
                                const RadiusAttribute* st = p.FindAttribute(AttrAcctStatusType);
                                *result = st ? st->integer : DWORD{CodeAccountingResponse};
                                break;
                            }
                            // An answer that does not count does not end the exchange: the request
                            // is sent again while budget remains.
                            case kNoValidAnswer:
                                done = false;
                                RADWARDEN_LOG(p, LoggerDebug, "Received Invalid Packet from %s",
                                              serverText.c_str());
                                break;
                            default:
                                done = false;
                                RADWARDEN_LOG(p, LoggerWarning,
                                              "Received unknown code from PacketProcess: %d",
                                              static_cast<int>(judged));
                                break;
                            }
                            if (done) {
                                status = RADWARDEN_OK;
                                break;
                            }
                        }
                        // The full wait is charged even if Receive came back sooner with an
                        // unusable packet, which bounds the number of tries.
                        used += wait;
                        wait = nextWait(wait);
                    }
                }
            }
        } catch (...) {
            lib.log.Write(LoggerCritical, "Exception Error: Radwarden.SendRequest");
            status = RADWARDEN_FAILED;
        }
    }
    RADWARDEN_LOG(p, LoggerDebug, "SendRequest returned %u, dwCode=%lu\n", status,
                  static_cast<unsigned long>(*result));
    p.CloseLog();
    return status;
}

} // namespace

// Start-up has normally run at load, so this just returns its stored status. If it threw then,
// Library() tries it again here.
RADWARDEN_EXPORT WORD Radwarden_Startup(void) {
    try {
        return Library().startup;
    } catch (...) {
        return RADWARDEN_NO_MEMORY;
    }
}

RADWARDEN_EXPORT WORD Radwarden_InitExceptionFilter(DWORD reportLimit) {
    // A service's own handler (or a sanitizer's) stays: it knows how to restart the service.
    struct sigaction current {};
    // SA_SIGINFO is tested first because sa_handler is meaningful only without it. The limit is
    // cut to its low eight bits, so 256 becomes 0. The status is the same whether or not a filter
    // was installed.
    if (sigaction(SIGSEGV, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
        (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN))
        postkit::InstallExceptionFilter(nullptr, static_cast<BYTE>(reportLimit & 0xFF));
    return RADWARDEN_OK;
}

RADWARDEN_EXPORT WORD Radwarden_OpenRequest(const char* user, const char* password, DWORD nas,
                                            const char* secret, DWORD flags, const char* nasId,
                                            RadiusRequest* out) {
    // Cleared before anything can fail, so a failed call leaves a null handle.
    if (out)
        *out = nullptr;
    return guarded("OpenRequest", [&](LibraryState& lib) -> WORD {
        // The exchange lets exactly one caller write this line, even when several threads open
        // their first request together.
        if (lib.firstRequest.exchange(false)) {
            lib.log.Write(LoggerInfo, "Radwarden DLL Attached (Version %s: NAS %s)",
                          lib.version.c_str(), DottedAddress(ntohl(lib.local[0])).c_str());
        }
        // The password may be null or empty, which means a request without one; user and secret
        // may not.
        if (!out || !user || !*user || !secret || !*secret ||
            strlen(secret) > RADWARDEN_MAX_SECRET ||
            (password && strlen(password) > RADWARDEN_MAX_PASSWORD)) {
            lib.log.Write(LoggerCritical, "Invalid parameter(s)");
            return RADWARDEN_INVALID_PARAMETER;
        }
        // The unique_ptr frees the packet on each early return; release() hands it to the caller
        // only on success.
        std::unique_ptr<CRadCPacket> p(new (std::nothrow) CRadCPacket(lib.dictionary, lib.log));
        if (!p) {
            lib.log.Write(LoggerCritical, "Out of Memory!");
            return RADWARDEN_NO_MEMORY;
        }
        p->OpenLog();
        WORD status;
        try {
            // A NAS address of 0 stands for this host's first listed address. Both are converted
            // to host order.
            status = createPacket(*p, user, password, nas ? ntohl(nas) : ntohl(lib.local[0]),
                                  secret, flags, nasId);
        } catch (...) {
            lib.log.Write(LoggerCritical, "Exception Error: Radwarden.CreatePacket");
            status = RADWARDEN_FAILED;
        }
        if (status != RADWARDEN_OK)
            return status;
        p->CloseLog();
        *out = p.release();
        return RADWARDEN_OK;
    });
}

RADWARDEN_EXPORT WORD Radwarden_SendRequest(RadiusRequest request, DWORD server, WORD port,
                                            DWORD totalWaitMs, DWORD* result) {
    // Checked outside guarded because the next line writes through it. That value must be set
    // early, as sendRequest's final log line reads it on failures too.
    if (!result)
        return RADWARDEN_INVALID_PARAMETER;
    *result = RADWARDEN_RESULT_NONE;
    return guarded("SendRequest", [&](LibraryState& lib) -> WORD {
        if (!request || server == 0 || totalWaitMs > kMaxWaitMs)
            return RADWARDEN_INVALID_PARAMETER;
        return sendRequest(lib, *request, server, port, totalWaitMs, result);
    });
}

RADWARDEN_EXPORT WORD Radwarden_AddOption(RadiusRequest request, const char* option) {
    return guarded("AddOption", [&](LibraryState& lib) -> WORD {
        if (!request || !option || !*option || strlen(option) > kMaxOption) {
            lib.log.Write(LoggerWarning, "Invalid Option in Radwarden_AddOption");
            return RADWARDEN_INVALID_PARAMETER;
        }
        // Qor options have no place in a standard request, so its flag, set when it was opened,
        // blocks them.
        if (request->standard) {
            lib.log.Write(LoggerWarning, "Can't add Options in a NonQor Compliant Request");
            return RADWARDEN_FAILED;
        }
        return request->AddQorOption(option, 0) ? RADWARDEN_OK : RADWARDEN_FAILED;
    });
}

RADWARDEN_EXPORT WORD Radwarden_GetOptionValue(RadiusRequest request, const char* name,
                                               char* buffer, WORD size) {
    return guarded("GetOption", [&](LibraryState& lib) -> WORD {
        if (!request || !name || !buffer || !*name || strlen(name) > kMaxOption || size == 0) {
            lib.log.Write(LoggerWarning, "Invalid Option in Radwarden_GetOption");
            return RADWARDEN_INVALID_PARAMETER;
        }
        const auto value = request->GetQorOption(name);
        // The size must leave room for the terminating null: a value of 10 characters needs a
        // buffer of 11.
        if (value && value->size() < size) {
            memcpy(buffer, value->c_str(), value->size() + 1);
            return RADWARDEN_OK;
        }
        if (value)
            lib.log.Write(LoggerWarning, "BufferSize too small in GetOption (size required: %d)",
                          static_cast<int>(value->size()));
        // A missing option and a short buffer both leave an empty string; invalid parameters leave
        // the buffer untouched.
        buffer[0] = '\0';
        return RADWARDEN_FAILED;
    });
}

RADWARDEN_EXPORT WORD Radwarden_CloseRequest(RadiusRequest request) {
    return guarded("CloseRequest", [&](LibraryState&) -> WORD {
        // Closing a null request does nothing and succeeds. The handle must not be used
        // afterwards.
        delete request;
        return RADWARDEN_OK;
    });
}

RADWARDEN_EXPORT WORD Radwarden_SetAcctOptions(RadiusRequest request, DWORD statusType,
                                               DWORD sessionTime, const char* sessionId,
                                               const char* option, LONG nasPort) {
    return guarded("SetAccountingOptions", [&](LibraryState& lib) -> WORD {
        // All checks come before the first change, so a refused call leaves the request as it was.
        if (!request || (sessionId && strlen(sessionId) > kMaxSessionId) ||
            (option && strlen(option) > kMaxOption)) {
            lib.log.Write(LoggerWarning, "Invalid Option in Radwarden_SetAcctOptions");
            return RADWARDEN_INVALID_PARAMETER;
        }
        CRadCPacket& p = *request;
        p.code = CodeAccountingRequest;
        p.noPassword = false;
        // The identity is copied out before ClearAttributes removes it, then added back below.
        std::string nasId, user;
        if (const RadiusAttribute* a = p.FindAttribute(AttrNasIdentifier))
            nasId = a->value;
        if (const RadiusAttribute* a = p.FindAttribute(AttrUserName))
            user = a->value;
        const DWORD nas = p.nasAddress;
        p.ClearAttributes();
        addText(p, AttrAcctSessionId, sessionId);
        // Status type 1 is the start of a session, which has no duration yet; a time of 0 is left
        // out as well.
        if (statusType != 1 && sessionTime != 0)
            p.AddAttribute(AttrAcctSessionTime, sessionTime);
        if (option && *option)
            p.AddQorOption(option, RADWARDEN_FLAG_ACCOUNTING);
        p.AddAttribute(AttrNasPortType, 5);
        // Only -1 means no port; port 0 is sent.
        if (nasPort != -1)
            p.AddAttribute(AttrNasPort, static_cast<DWORD>(nasPort));
        addText(p, AttrNasIdentifier, nasId.c_str());
        p.AddAttribute(AttrNasIpAddress, nas);
        addText(p, AttrUserName, user.c_str());
        p.AddAttribute(AttrServiceType, 1);
        p.AddAttribute(AttrAcctStatusType, statusType);
        return RADWARDEN_OK;
    });
}

RADWARDEN_EXPORT WORD Radwarden_GetVersion(char* buffer, short size, DWORD* interfaceNumber) {
    try {
        const std::string& version = Library().version;
        // The sign is tested before the cast, which would turn a negative size into a huge one.
        // This export skips guarded, so it can answer even when the dictionary did not load.
        if (!buffer || !interfaceNumber || size <= 0 || static_cast<size_t>(size) <= version.size())
            return RADWARDEN_FAILED;
        memcpy(buffer, version.c_str(), version.size() + 1);
        *interfaceNumber = 2;
        return RADWARDEN_OK;
    } catch (...) {
        return RADWARDEN_FAILED;
    }
}

RADWARDEN_EXPORT void Radwarden_SetLogLevels(WORD mask) {
    try {
        Library().log.SetLevels(mask);
    } catch (...) {
    }
}

RADWARDEN_EXPORT DWORD Radwarden_SetLogFile(const char* path) {
    try {
        // A null path and an exception both give 0.
        return path ? Library().log.SetFile(path) : 0;
    } catch (...) {
        return 0;
    }
}
