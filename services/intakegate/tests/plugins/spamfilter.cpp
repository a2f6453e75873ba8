// A spam filter for the tests, built as SPAMFLT1, SPAMFLT3 (without
// FilterCleanup, so never used) and SPAMFLT4. It logs every call to the file
// named by MV_TESTFILTER_LOG and refuses what MV_TESTFILTER_<n>_REFUSE names:
// "item:value", "message", or "message-reply" (a refusal with its own reply).
#include "smtp_filter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex lock;

void note(const std::string& line) {
    const char* path = std::getenv("MV_TESTFILTER_LOG");
    if (path == nullptr)
        return;
    std::lock_guard guard(lock);
    if (FILE* file = std::fopen(path, "a")) {
        std::fprintf(file, "%d %s\n", TESTFILTER_NUMBER, line.c_str());
        std::fclose(file);
    }
}

std::string refusal() {
    std::string name = "MV_TESTFILTER_" + std::to_string(TESTFILTER_NUMBER) + "_REFUSE";
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? value : "";
}

} // namespace

extern "C" {

int InitSpamFilter(DWORD version, DWORD* word) {
    *word = 0;
    return version == SPAM_FILTER_INTERFACE_VERSION;
}

void TermSpamFilter(void) {}

int FilterTransactionItem(const char* item, const char* value, SmtpSession*, int) {
    note(std::string(item) + " " + value);
    return refusal() != std::string(item) + ":" + value;
}

int FilterMessage(SmtpSession* session, int) {
    std::string text = session->DataChain != nullptr ? session->DataChain->Bytes : "";
    note("message " + text.substr(0, text.find("\r\n")));
    std::string refuse = refusal();
    if (refuse == "message-reply")
        std::snprintf(session->Response, SMTP_RESPONSE_SIZE, "554 5.7.0 No thanks");
    return refuse.rfind("message", 0) != 0;
}

#ifndef TESTFILTER_NO_CLEANUP
void FilterCleanup(SmtpSession*, int) {
    note("cleanup");
}
#endif
}
