// The spam-filter libraries: loading, and asking them in order.
#include "services/intakegate/intakegate.h"

#include "platform/plugins.h"
#include "smtp_filter.h"

#include <cstdio>
#include <dlfcn.h>
#include <new>
#include <string>

namespace intakegate {

namespace {

// Keeps the spam-filter libraries SPAMFLT0.so to SPAMFLT8.so in a linked list and asks them about
// transaction items and whole messages. A library is listed only when it loads, has all five entry
// points and its Init returns non-zero. Each question walks the list from its head and ends at the
// first filter that returns 0, whose number goes back to the caller; an empty list accepts. The
// list has no lock, so loading and unloading must not overlap with a walk.
struct SpamFilterEntry {
    SpamFilterEntry* Next;
    int Number;
    HMODULE Module;
    char FileName[264];
    InitSpamFilterFn Init;
    TermSpamFilterFn Term;
    FilterMessageFn Message;
    FilterTransactionItemFn Item;
    FilterCleanupFn Cleanup;
    DWORD FilterWord;
};

// Built at start before any connection and unchanged while connections run.
SpamFilterEntry* filters = nullptr;

template <typename Fn> Fn entry(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(dlsym(module, name));
}

} // namespace

void LoadSpamFilters() {
    for (int number = 0; number <= 8; ++number) {
        auto* filter = new (std::nothrow) SpamFilterEntry{};
        // Running out of memory ends the loading, but the filters listed so far stay in use.
        if (filter == nullptr)
            return;
        filter->Number = number;
        std::snprintf(filter->FileName, sizeof filter->FileName, "SPAMFLT%d.so", number);
        filter->Module = MvLoadPlugin(filter->FileName);
        if (filter->Module == nullptr) {
            delete filter;
            continue;
        }
        filter->Init = entry<InitSpamFilterFn>(filter->Module, "InitSpamFilter");
        filter->Term = entry<TermSpamFilterFn>(filter->Module, "TermSpamFilter");
        filter->Message = entry<FilterMessageFn>(filter->Module, "FilterMessage");
        filter->Item = entry<FilterTransactionItemFn>(filter->Module, "FilterTransactionItem");
        filter->Cleanup = entry<FilterCleanupFn>(filter->Module, "FilterCleanup");
        // Init comes last in the chain, so it runs only when all five entry points were found. It
        // gets the address of FilterWord inside the heap entry, which stays valid until the entry
        // is deleted.
        if (filter->Init == nullptr || filter->Term == nullptr || filter->Message == nullptr ||
            filter->Item == nullptr || filter->Cleanup == nullptr ||
            filter->Init(SPAM_FILTER_INTERFACE_VERSION, &filter->FilterWord) == 0) {
            dlclose(filter->Module);
            delete filter;
            continue;
        }
        // Each new entry goes to the head: with libraries 0, 3 and 8 present the list reads 8, 3,
        // 0.
        filter->Next = filters;
        filters = filter;
    }
}

void UnloadSpamFilters() {
    while (SpamFilterEntry* filter = filters) {
        filters = filter->Next;
        // Term is code inside the library, so it must run before dlclose unmaps it.
        filter->Term();
        dlclose(filter->Module);
        delete filter;
    }
}

// Writes *number only on a refusal; after true it still holds what the caller put there.
bool CheckTransactionItem(int* number, const char* item, const char* value, Session* session,
                          int socket) {
    for (SpamFilterEntry* filter = filters; filter != nullptr; filter = filter->Next)
        if (filter->Item(item, value, session, socket) == 0) {
            *number = filter->Number;
            return false;
        }
    return true;
}

bool PassTransactionFilters(ClientConnection* connection, Session* session, const char* item,
                            const char* address, unsigned code, const char* direction) {
    int number = 0;
    if (CheckTransactionItem(&number, item, address, session, connection->Sock))
        return true;
    std::string text = "Filter " + std::to_string(number) + " has been configured to reject mail " +
                       direction + " " + address;
    // The session's reply is written only on a refusal; an accepted address leaves it for the
    // caller to fill.
    FormatSmtpReply(session, code, 7, 1, text.c_str());
    return false;
}

bool CheckMessage(int* number, Session* session, int socket) {
    if (filters == nullptr)
        return true;
    // Filters see the part of the message kept in memory as one block.
    DataBlock block{nullptr, static_cast<DWORD>(session->data.memory.size()),
                    static_cast<DWORD>(session->data.memory.size()), session->data.memory.data()};
    // The block lives on this function's stack, so DataChain may point to it only while the
    // filters run.
    session->DataChain = &block;
    bool accepted = true;
    for (SpamFilterEntry* filter = filters; filter != nullptr && accepted; filter = filter->Next)
        if (filter->Message(session, socket) == 0) {
            *number = filter->Number;
            accepted = false;
        }
    // Reached after a refusal too, because the loop ends through accepted instead of returning;
    // otherwise DataChain would be left pointing at a dead stack frame.
    session->DataChain = nullptr;
    return accepted;
}

void CleanupFilters(Session* session, int socket) {
    // Every listed filter is called, including those a refusal kept from being asked.
    for (SpamFilterEntry* filter = filters; filter != nullptr; filter = filter->Next)
        filter->Cleanup(session, socket);
}

} // namespace intakegate
