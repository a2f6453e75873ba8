// A control block without a host: server variables from a map, the answer
// captured (tests only).
#ifndef MERVANE_WEB_FRAME_TESTS_FAKE_BLOCK_H
#define MERVANE_WEB_FRAME_TESTS_FAKE_BLOCK_H

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "web_extension.h"

namespace webtest {

// Fill in the fields, call prepare(), hand the block to the code under test, then read status,
// headers and out. The block points back at this object, which therefore must stay in place until
// the request is done.
struct FakeRequest {
    std::string method = "GET", query, contentType, body;
    // Each request comes from a client address of its own.
    std::map<std::string, std::string> variables{{"SCRIPT_NAME", "/mervane/webkeeper"},
                                                 {"REMOTE_ADDR", nextAddress()}};
    std::string status, headers, out;
    bool done = false;
    std::mutex lock;
    std::condition_variable doneChanged;
    WebExtensionControlBlock block{};

    FakeRequest() {}
    FakeRequest(std::string q) : query(std::move(q)) {}

    static std::string nextAddress() {
        // The counter is atomic, so requests built on several threads get different values. n =
        // 300 gives 1 and 44 as the last two parts; after 65,536 requests the values repeat.
        static std::atomic<unsigned> count{0};
        unsigned n = count++;
        return "198.18." + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256);
    }

    static FakeRequest* of(WebConnectionId id) { return static_cast<FakeRequest*>(id); }

    // The block holds raw pointers into method, query, contentType and body, so changing one of
    // these afterwards calls for another prepare(). variables is looked up at each call and may
    // change later. Only block is reset here: out and done keep what an earlier run left.
    WebExtensionControlBlock* prepare() {
        block = WebExtensionControlBlock{};
        block.Size = WEB_EXTENSION_CONTROL_BLOCK_SIZE;
        block.ConnectionId = this;
        block.Method = method.c_str();
        block.QueryString = query.c_str();
        block.ContentType = contentType.c_str();
        // The whole body is available at once, which is why ReadClient below has nothing more to
        // deliver.
        block.TotalBytes = block.AvailableBytes = static_cast<DWORD>(body.size());
        block.Data = reinterpret_cast<const BYTE*>(body.data());
        // These callbacks are plain function pointers and cannot capture, so each finds its
        // request through the connection id.
        block.GetServerVariable = [](WebConnectionId id, const char* name, char* buffer,
                                     DWORD* size) -> BOOL {
            auto it = of(id)->variables.find(name);
            if (it == of(id)->variables.end()) {
                SetLastError(ERROR_NOT_FOUND);
                return FALSE;
            }
            // The size includes the closing NUL: "on" needs 3 bytes. When the buffer is too small,
            // the needed size is reported so that the caller can retry.
            if (*size < it->second.size() + 1) {
                *size = static_cast<DWORD>(it->second.size() + 1);
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return FALSE;
            }
            memcpy(buffer, it->second.c_str(), it->second.size() + 1);
            *size = static_cast<DWORD>(it->second.size() + 1);
            return TRUE;
        };
        block.WriteClient = [](WebConnectionId id, const void* data, DWORD* bytes) -> BOOL {
            of(id)->out.append(static_cast<const char*>(data), *bytes);
            return TRUE;
        };
        block.ReadClient = [](WebConnectionId, void*, DWORD* size) -> BOOL {
            *size = 0;
            return TRUE;
        };
        block.SendHeaders = [](WebConnectionId id, const char* status,
                               const char* headers) -> BOOL {
            of(id)->status = status;
            of(id)->headers = headers;
            return TRUE;
        };
        block.DoneWithRequest = [](WebConnectionId id, DWORD) -> BOOL {
            // Notifying under the lock keeps a thread in waitDone from returning, and perhaps
            // destroying this object, before the notification is finished.
            std::lock_guard<std::mutex> hold(of(id)->lock);
            of(id)->done = true;
            of(id)->doneChanged.notify_all();
            return TRUE;
        };
        return &block;
    }
    void waitDone() {
        std::unique_lock<std::mutex> hold(lock);
        // The predicate also covers a request that finished before the wait began.
        doneChanged.wait(hold, [&] { return done; });
    }
};

} // namespace webtest

#endif
