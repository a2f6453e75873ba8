// The request wrapper and the one timer that sends held-back replies.
#include "web/frame/web_request.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace webframe {

namespace {

// Each line carries its own line end, so added headers can follow directly. The blank line that
// closes the header section is left to the host's SendHeaders.
const char kFixedHeaders[] = "Content-Type: text/html; charset=utf-8\r\n"
                             "Cache-Control: no-store\r\n"
                             "Referrer-Policy: no-referrer\r\n"
                             "X-Frame-Options: DENY\r\n"
                             "X-Content-Type-Options: nosniff\r\n";

// A reply held back: what send() would have handed over.
struct HeldReply {
    // Borrowed from the host and valid only until DoneWithRequest; the strings below are the
    // reply's own, since the WebRequest may be gone by the time it is sent.
    WebExtensionControlBlock* block;
    std::string status, headers, body;
};

void deliver(const HeldReply& r) {
    BOOL ok = r.block->SendHeaders(r.block->ConnectionId, r.status.c_str(), r.headers.c_str());
    DWORD bytes = static_cast<DWORD>(r.body.size());
    if (ok)
        ok = r.block->WriteClient(r.block->ConnectionId, r.body.data(), &bytes);
    // Called even when sending failed, because the host counts the request as pending until then.
    // It must come last: mvfcgi frees the connection, and the block inside it, in this call.
    r.block->DoneWithRequest(r.block->ConnectionId, ok ? WEB_STATUS_SUCCESS : WEB_STATUS_ERROR);
}

// One thread waits for the earliest deadline; held replies cost no thread.
class DelayedReplies {
  public:
    ~DelayedReplies() { stop(); }
    void hold(std::chrono::steady_clock::time_point when, HeldReply reply) {
        std::lock_guard<std::mutex> lock(lock_);
        if (stopped_) {
            deliver(reply);
            return;
        }
        queue_.emplace(when, std::move(reply));
        // The thread starts with the first held reply, so a process that never delays one has no
        // timer thread.
        if (!thread_.joinable())
            thread_ = std::thread([this] { run(); });
        // The new reply may be due before the one the thread is sleeping for, so it has to look at
        // the queue again.
        wake_.notify_one();
    }
    void stop() {
        {
            // The lock is released before the join, since run() needs it to see stopped_ and
            // leave. A repeated call, such as the destructor's after an explicit stop, finds
            // nothing left and returns.
            std::lock_guard<std::mutex> lock(lock_);
            if (stopped_ && !thread_.joinable() && queue_.empty())
                return;
            stopped_ = true;
            wake_.notify_one();
        }
        if (thread_.joinable())
            thread_.join();
        // The thread has ended, including any delivery it was in the middle of, so what remains in
        // the queue is sent here without regard to its deadline.
        std::lock_guard<std::mutex> lock(lock_);
        for (auto& [when, reply] : queue_)
            deliver(reply);
        queue_.clear();
    }

  private:
    void run() {
        std::unique_lock<std::mutex> lock(lock_);
        while (!stopped_) {
            if (queue_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto first = queue_.begin();
            if (std::chrono::steady_clock::now() < first->first) {
                // A wake-up can mean the deadline, an earlier reply, a stop or nothing at all, so
                // the loop starts over and checks everything again.
                wake_.wait_until(lock, first->first);
                continue;
            }
            // The reply leaves the queue before the lock is released, so a slow client holds up
            // neither hold() nor stop()'s setting of the flag.
            HeldReply reply = std::move(first->second);
            queue_.erase(first);
            lock.unlock();
            deliver(reply);
            lock.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::multimap<std::chrono::steady_clock::time_point, HeldReply> queue_;
    std::thread thread_;
    // Guarded by lock_ and never reset: after a stop, hold() delivers on the caller's thread.
    bool stopped_ = false;
};

DelayedReplies& delayed() {
    static DelayedReplies replies;
    return replies;
}

} // namespace

WebRequest::WebRequest(WebExtensionControlBlock* block) : block_(block) {
    method_ = block->Method != nullptr ? block->Method : "";
    query_ = block->QueryString != nullptr ? block->QueryString : "";
    contentType_ = block->ContentType != nullptr ? block->ContentType : "";
    if (block->Data != nullptr && block->AvailableBytes > 0)
        body_.assign(reinterpret_cast<const char*>(block->Data), block->AvailableBytes);
    // Whatever the host did not hand over at once.
    while (body_.size() < block->TotalBytes && block->ReadClient != nullptr) {
        // With 40000 bytes announced and 10000 handed over, two reads of 16384 and 13616 complete
        // the body. A failed or empty read ends the loop, so the body can be shorter than
        // announced.
        char chunk[16384];
        DWORD size = sizeof chunk;
        if (!block->ReadClient(block->ConnectionId, chunk, &size) || size == 0)
            break;
        body_.append(chunk, size);
    }
}

// The size goes in as the buffer's capacity and comes back counting the terminating NUL: "on"
// gives 3 and two characters are kept. A 600-character value does not fit, sets size to 601 and is
// fetched by the second call.
std::string WebRequest::variable(const char* name) const {
    char small[512];
    DWORD size = sizeof small;
    if (block_->GetServerVariable(block_->ConnectionId, name, small, &size))
        return std::string(small, size > 0 ? size - 1 : 0);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return "";
    std::string big(size, '\0');
    if (!block_->GetServerVariable(block_->ConnectionId, name, big.data(), &size))
        return "";
    big.resize(size > 0 ? size - 1 : 0);
    return big;
}

void WebRequest::addHeader(std::string line) {
    if (line.find_first_of("\r\n") != std::string::npos)
        return;
    headers_.push_back(std::move(line));
}

// Added lines follow the fixed ones and replace none of them, so adding a Cache-Control header
// would send two.
std::string WebRequest::headerText() const {
    std::string text = kFixedHeaders;
    for (const std::string& h : headers_)
        text += h + "\r\n";
    return text;
}

DWORD WebRequest::send() {
    if (sent_)
        return WEB_STATUS_SUCCESS;
    // Set before anything is written, so a failed attempt is not repeated. DoneWithRequest is not
    // called here; the returned status lets the host finish the request.
    sent_ = true;
    std::string headers = headerText();
    if (!block_->SendHeaders(block_->ConnectionId, status_.c_str(), headers.c_str()))
        return WEB_STATUS_ERROR;
    DWORD bytes = static_cast<DWORD>(out_.size());
    if (!block_->WriteClient(block_->ConnectionId, out_.data(), &bytes))
        return WEB_STATUS_ERROR;
    return WEB_STATUS_SUCCESS;
}

DWORD WebRequest::sendAfter(std::chrono::milliseconds delay) {
    if (sent_)
        return WEB_STATUS_SUCCESS;
    sent_ = true;
    // The body is moved out, leaving out_ unusable for a later reply. From here the block belongs
    // to the delayed reply, which may be finished before this function returns.
    delayed().hold(std::chrono::steady_clock::now() + delay,
                   HeldReply{block_, status_, headerText(), std::move(out_)});
    return WEB_STATUS_PENDING;
}

void StopDelayedReplies() {
    delayed().stop();
}

} // namespace webframe
