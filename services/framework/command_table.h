/*
 * command_table.h - the one shape of a line protocol's command table,
 * {verb, handler, states, flags}, and the one dispatcher over it.
 *
 * What it is for: a protocol lists its verbs once, each with the states it is
 * taken in (a set over the protocol's own named state enum) and the
 * cross-cutting rules it falls under (flags). Only Dispatch looks a verb up,
 * checks the state, masks secrets in the logged line and counts junk; a
 * handler owns only its verb's meaning and never repeats those rules.
 *
 * Who includes it: the protocol engines of the services (header-only). Today
 * the POP3 server (Fetchgate). The SMTP receiver, the IMAP4 server and the
 * management server are to move onto it; what each needs is already in the
 * shape:
 *   - the receiver raises a hook event per command: the entry's Event field
 *     (0: none) reaches the table's Prepare step, which stages it for the
 *     reply path (the hook may rewrite the reply before it is sent); an
 *     unknown word's event is raised by its Refuse step. Its verbs match on
 *     their first four characters today ("MAILX" runs MAIL): that rule comes
 *     in as a table-wide match length beside MaskUnknownWordsIn, leaving the
 *     entries as they are.
 *   - the IMAP4 server withholds EXPUNGE updates during FETCH, STORE, COPY
 *     and SEARCH: a protocol flag (kProtocolFlags and up) on those entries,
 *     read once in its Prepare step, which runs before every line in the
 *     selected state, the refused ones included. A verb the server does not
 *     serve yet still carries its flags: an entry without a handler.
 *   - the junk-command limit (Junk flag, JunkLimit): counted here.
 *
 * A line goes through Dispatch in this order:
 *   1. the entry: a verb-less entry whose states hold the current state takes
 *      every line (an AUTH exchange's answers); otherwise the first word
 *      (after blanks, CR and tabs), compared without case over its whole
 *      length with each verb. An entry without a handler is a verb the
 *      protocol knows but the server does not serve: it names a command (for
 *      logging and echoing) but never runs.
 *   2. LogLine with the line as logs may show it (MaskedLine).
 *   3. the junk count, when the table sets a limit: an entry flagged Junk
 *      that would run, or any refused word, counts; past the limit
 *      OverJunkLimit answers instead of the verb and nothing else runs.
 *   4. Prepare (optional) with the entry the word named (NULL for none),
 *      whether it runs or not: the protocol splits its arguments, stages the
 *      entry's Event, applies its own flags.
 *   5. the handler when the entry has one and takes the current state, else
 *      Refuse with the entry the word named (NULL: no command of that name).
 *
 * Masking (MaskedLine), the first rule that applies:
 *   - a verb-less entry flagged SecretLine took the line: "********";
 *   - the word begins with a verb flagged SecretArgument: "VERB ********" (a
 *     client that runs its secret into the verb, "PASS:word", still sent one);
 *   - the word names a verb flagged SecretAfterFirstWord and an argument
 *     follows: "VERB first-word", plus " ********" when more follows it;
 *   - the word names no verb and the state is in MaskUnknownWordsIn: before a
 *     login a stray line may be a password, so "********";
 *   - otherwise the line itself, from its first character that is not a
 *     blank or a tab.
 *
 * Threads: tables are constant and shared; Dispatch keeps no state of its
 * own and runs on whichever thread owns the session at that moment.
 * Errors: none here; replies and closing are the protocol's steps. Lines are
 * NUL-terminated and bounded by the protocol's line limit.
 */
#ifndef MERVANE_FRAMEWORK_COMMAND_TABLE_H
#define MERVANE_FRAMEWORK_COMMAND_TABLE_H

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "platform/ascii.h"

namespace mv::command {

// A set of a protocol's states, one bit per enumerator (values 0 to 31).
template <typename State> class StateSet {
  public:
    constexpr StateSet() = default;
    constexpr StateSet(std::initializer_list<State> states) {
        for (State state : states)
            bits_ |= bit(state);
    }
    constexpr bool contains(State state) const { return (bits_ & bit(state)) != 0; }

  private:
    static constexpr uint32_t bit(State state) {
        return uint32_t{1} << static_cast<unsigned>(state);
    }
    uint32_t bits_ = 0;
};

// The rules the dispatcher applies. Bits from kProtocolFlags up are the
// protocol's own: the dispatcher passes them to Prepare untouched.
enum Flags : uint32_t {
    kNoFlags = 0,
    kSecretArgument = 1u << 0,       // the whole argument is a credential (PASS)
    kSecretAfterFirstWord = 1u << 1, // the first word shows, the rest is one (USER name pw)
    kSecretLine = 1u << 2,           // the whole line is a credential (a SASL answer)
    kJunk = 1u << 3,                 // counts toward the junk-command limit
    kProtocolFlags = 1u << 16,
};

template <typename Context, typename State> struct CommandEntry {
    const char* Verb;          // NULL: takes every line read in States
    void (*Handler)(Context*); // NULL: a known verb this server does not serve
    StateSet<State> States;    // where Handler runs; elsewhere the word is refused
    uint32_t Flags = kNoFlags; // Flags, and the protocol's from kProtocolFlags up
    uint32_t Event = 0;        // the protocol's event number for the verb, 0 for none
};

template <typename Context, typename State> struct CommandTable {
    using Entry = CommandEntry<Context, State>;
    std::span<const Entry> Entries;
    StateSet<State> MaskUnknownWordsIn;
    void (*LogLine)(Context*, const std::string& shown) = nullptr;
    void (*Prepare)(Context*, State, const Entry* named) = nullptr;
    // A word that names no entry (named NULL), or one that does not run in this state.
    void (*Refuse)(Context*, State, const Entry* named) = nullptr;
    uint32_t JunkLimit = 0; // 0: no limit
    uint32_t* (*JunkCount)(Context*) = nullptr;
    void (*OverJunkLimit)(Context*) = nullptr;
};

namespace detail {

constexpr char kWordBreaks[] = " \t\r\n";

// A line taken apart as the dispatcher reads it.
template <typename Entry> struct Reading {
    const char* Shown;     // the line from its first non-blank, non-tab character
    std::string_view Word; // the first word
    const char* Rest;      // what follows the word and its blanks
    const Entry* Named;    // the entry that takes the line or that the word names
    bool Runs;             // Named has a handler and takes the current state
};

template <typename Context, typename State>
Reading<CommandEntry<Context, State>> read(const CommandTable<Context, State>& table, State state,
                                           const char* line) {
    Reading<CommandEntry<Context, State>> out{};
    out.Shown = line + std::strspn(line, " \t");
    const char* word = line + std::strspn(line, kWordBreaks);
    size_t length = std::strcspn(word, kWordBreaks);
    out.Word = std::string_view(word, length);
    out.Rest = word + length + std::strspn(word + length, " \t\r");
    for (const auto& entry : table.Entries)
        if (entry.Verb == nullptr && entry.States.contains(state)) {
            out.Named = &entry;
            out.Runs = entry.Handler != nullptr;
            return out;
        }
    // The first character rejects most verbs before a whole comparison.
    const char first = static_cast<char>((out.Word.empty() ? '\0' : out.Word[0]) | 0x20);
    for (const auto& entry : table.Entries) {
        if (entry.Verb == nullptr || static_cast<char>(entry.Verb[0] | 0x20) != first ||
            !mv::ascii::equalsNoCase(out.Word, entry.Verb))
            continue;
        if (entry.Handler != nullptr && entry.States.contains(state)) {
            out.Named = &entry;
            out.Runs = true;
            return out;
        }
        if (out.Named == nullptr)
            out.Named = &entry;
    }
    return out;
}

template <typename Context, typename State>
std::string mask(const CommandTable<Context, State>& table, State state,
                 const Reading<CommandEntry<Context, State>>& reading) {
    static const char kMask[] = "********";
    const auto* named = reading.Named;
    if (named != nullptr && named->Verb == nullptr && (named->Flags & kSecretLine) != 0)
        return kMask;
    for (const auto& entry : table.Entries)
        if (entry.Verb != nullptr && (entry.Flags & kSecretArgument) != 0 &&
            mv::ascii::startsWithNoCase(reading.Word, entry.Verb))
            return std::string(entry.Verb) + " " + kMask;
    if (named != nullptr && named->Verb != nullptr && (named->Flags & kSecretAfterFirstWord) != 0 &&
        *reading.Rest != '\0') {
        size_t length = std::strcspn(reading.Rest, " \t\r");
        const char* after = reading.Rest + length + std::strspn(reading.Rest + length, " \t\r");
        return std::string(named->Verb) + " " + std::string(reading.Rest, length) +
               (*after != '\0' ? std::string(" ") + kMask : std::string());
    }
    if (named == nullptr && !reading.Word.empty() && table.MaskUnknownWordsIn.contains(state))
        return kMask;
    return reading.Shown;
}

} // namespace detail

// The line as logs may show it in state (the rules above).
template <typename Context, typename State>
std::string MaskedLine(const CommandTable<Context, State>& table, State state, const char* line) {
    return detail::mask(table, state, detail::read(table, state, line));
}

// One line, read in state, through the table (the steps above). The line may
// be the protocol's own buffer: Prepare may split it in place.
template <typename Context, typename State>
void Dispatch(const CommandTable<Context, State>& table, Context* context, State state,
              const char* line) {
    auto reading = detail::read(table, state, line);
    if (table.LogLine != nullptr)
        table.LogLine(context, detail::mask(table, state, reading));
    if (table.JunkLimit != 0 && table.JunkCount != nullptr &&
        (!reading.Runs || (reading.Named->Flags & kJunk) != 0)) {
        uint32_t* count = table.JunkCount(context);
        if (++*count > table.JunkLimit && table.OverJunkLimit != nullptr) {
            table.OverJunkLimit(context);
            return;
        }
    }
    if (table.Prepare != nullptr)
        table.Prepare(context, state, reading.Named);
    if (reading.Runs)
        reading.Named->Handler(context);
    else if (table.Refuse != nullptr)
        table.Refuse(context, state, reading.Named);
}

} // namespace mv::command

#endif
