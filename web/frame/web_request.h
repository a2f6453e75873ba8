/*
 * web_request.h - one request as a handler sees it: the decoded control block
 * (method, query, body, server variables) and the response it builds.
 *
 * A handler writes the page into the response body and adds headers; send()
 * hands status, headers and body to the host in one go, so a page is never
 * half sent. Every response carries the frame's fixed headers: Content-Type
 * "text/html; charset=utf-8", Cache-Control "no-store", Referrer-Policy
 * "no-referrer", X-Frame-Options "DENY" and X-Content-Type-Options "nosniff".
 *
 * sendAfter() answers the same response later, from the frame's one timer
 * thread, and returns WEB_STATUS_PENDING for HttpExtensionProc to return: no
 * thread waits while the reply is held back. StopDelayedReplies (at
 * TerminateExtension) sends every held reply at once and stops the thread.
 *
 * Threads: a WebRequest belongs to the request's thread; the timer thread
 * only ever holds the copy sendAfter made.
 */
#ifndef MERVANE_WEB_FRAME_WEB_REQUEST_H
#define MERVANE_WEB_FRAME_WEB_REQUEST_H

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "web_extension.h"

namespace webframe {

class WebRequest {
  public:
    explicit WebRequest(WebExtensionControlBlock* block);
    WebRequest(const WebRequest&) = delete;
    WebRequest& operator=(const WebRequest&) = delete;

    std::string_view method() const { return method_; }
    std::string_view query() const { return query_; }
    std::string_view contentType() const { return contentType_; }
    const std::string& body() const { return body_; }
    // A server variable ("SCRIPT_NAME", "HTTP_COOKIE", "HTTPS"); "" when absent.
    std::string variable(const char* name) const;

    void setStatus(std::string status) { status_ = std::move(status); }
    // One header line without its line end; refused (ignored) when it holds
    // a CR or LF, so no outside value can add a header.
    void addHeader(std::string line);
    void write(std::string_view text) { out_.append(text); }
    std::string& out() { return out_; }

    DWORD send();
    DWORD sendAfter(std::chrono::milliseconds delay);

  private:
    std::string headerText() const;

    WebExtensionControlBlock* block_;
    std::string method_, query_, contentType_, body_;
    std::string status_ = "200 OK";
    std::vector<std::string> headers_;
    std::string out_;
    bool sent_ = false;
};

// Sends every held reply now and ends the timer thread (extension unload).
void StopDelayedReplies();

} // namespace webframe

#endif
