/*
 * command_table.h - the one shape of a line protocol's command table,
 * {verb, handler, states, flags}, and the one dispatcher over it.
 *
 * What it is for: a protocol lists its verbs once, each with the states it is
 * taken in (a set over the protocol's own named state enum) and the
 * cross-cutting rules it falls under (flags). Only the dispatcher looks a
 * verb up, checks the state, masks secrets in the logged line and counts
 * junk; a handler owns only its verb's meaning and never repeats those rules.
 *
 * Who includes it: the protocol engines of the services (header-only): the
 * SMTP receiver (Intakegate), the POP3 server (Fetchgate), the IMAP4 server
 * (Foldergate); the management server is to. What each uses beyond the
 * shape:
 *   - the receiver: its verbs match as prefixes of the line (VerbPrefix:
 *     "MAILX" runs MAIL); each entry's Event is the hook event its answer
 *     raises, staged by Prepare for the reply path (the hook may rewrite the
 *     reply, and the handler's decision reads the rewritten one); its masks
 *     read "<encrypted response>" (MaskText).
 *   - the IMAP4 server: the request reader has taken the verb out of the line
 *     after its tag, so it dispatches the verb alone (DispatchVerb, no
 *     logging here); FETCH, STORE, COPY and SEARCH carry a protocol flag
 *     (kProtocolFlags and up) that its Prepare step reads before every
 *     command in the selected state, the refused ones included. A verb the
 *     server does not serve yet still carries its flags: an entry without a
 *     handler. Its handlers answer BOOL (the Result parameter).
 *   - the junk-command limit (Junk flag, JunkLimit): counted here, per line.
 *     The receiver's error limit is not this: it counts replies (500 to 504,
 *     a hook's rewrite included, some sent after a DNS answer or a timer)
 *     and closes right after the one that reaches it, before another line
 *     is read, so it stays on the receiver's reply path.
 *
 * A line goes through Dispatch in this order:
 *   1. the entry: a verb-less entry whose states hold the current state takes
 *      every line (an AUTH exchange's answers); otherwise the first word
 *      (after blanks, CR and tabs), compared without case over its whole
 *      length with each verb, or with VerbPrefix each verb compared with the
 *      line's beginning as it stands. The first entry that runs wins, else the
 *      first that the word names (the table, when it is built, indexes its
 *      verbs by first character, so only those sharing the word's are
 *      compared). An entry without a handler is a verb the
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
 * DispatchVerb takes steps 1 (the verb given whole), 3, 4 and 5.
 *
 * Masking (MaskedLine), the first rule that applies; MASK is MaskText:
 *   - a verb-less entry flagged SecretLine took the line: "MASK";
 *   - the word begins with a verb flagged SecretArgument: "VERB MASK" (a
 *     client that runs its secret into the verb, "PASS:word", still sent one);
 *   - the word names a verb flagged SecretAfterFirstWord and an argument
 *     follows: "VERB first-word", plus " MASK" when more follows it; with
 *     VerbPrefix the line as sent up to the end of that first word, plus
 *     " MASK" when anything (a CR too) follows it;
 *   - the word names no verb and the state is in MaskUnknownWordsIn: before a
 *     login a stray line may be a password, so "MASK" (with VerbPrefix an
 *     empty line too);
 *   - otherwise the line itself, from its first character that is not a
 *     blank or a tab (with VerbPrefix, as it stands).
 *
 * Threads: tables are constant and shared; the dispatcher keeps no state of
 * its own and runs on whichever thread owns the session at that moment.
 * Errors: none here; replies and closing are the protocol's steps. Lines are
 * NUL-terminated and bounded by the protocol's line limit.
 */
#ifndef MERVANE_FRAMEWORK_COMMAND_TABLE_H
#define MERVANE_FRAMEWORK_COMMAND_TABLE_H

#include <array>
#include <bit>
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
    constexpr StateSet operator|(StateSet other) const {
        StateSet both;
        both.bits_ = bits_ | other.bits_;
        return both;
    }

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

// Result: what the protocol's handlers answer (the dispatcher ignores it).
template <typename Context, typename State, typename Result = void> struct CommandEntry {
    const char* Verb;            // NULL: takes every line read in States
    Result (*Handler)(Context*); // NULL: a known verb this server does not serve
    StateSet<State> States;      // where Handler runs; elsewhere the word is refused
    uint32_t Flags = kNoFlags;   // Flags, and the protocol's from kProtocolFlags up
    uint32_t Event = 0;          // the protocol's event number for the verb, 0 for none
};

template <typename Context, typename State, typename Result = void> struct CommandTable {
    using Entry = CommandEntry<Context, State, Result>;
    std::span<const Entry> Entries;
    StateSet<State> MaskUnknownWordsIn;
    void (*LogLine)(Context*, const std::string& shown) = nullptr;
    void (*Prepare)(Context*, State, const Entry* named) = nullptr;
    // A word that names no entry (named NULL), or one that does not run in this state.
    void (*Refuse)(Context*, State, const Entry* named) = nullptr;
    uint32_t JunkLimit = 0; // 0: no limit
    uint32_t* (*JunkCount)(Context*) = nullptr;
    void (*OverJunkLimit)(Context*) = nullptr;
    bool VerbPrefix = false;           // a verb matches any line that begins with it
    const char* MaskText = "********"; // what logs show for a secret
    // Built with the table, never set by hand: what lets a line's lookup
    // scan nothing (VerbIndex). A table whose Entries are replaced later
    // keeps an index of the old ones, which the lookup then ignores.
    struct VerbIndex {
        static constexpr size_t kIndexed = 64; // entries past these are compared one by one
        static constexpr size_t key(char c) { return static_cast<unsigned char>(c | 0x20) & 31u; }

        const Entry* Of = nullptr; // the entries indexed
        size_t Size = 0;
        StateSet<State> VerbLessIn; // the states in which a verb-less entry takes every line
        // For each verb's first character, folded as the lookup folds it:
        // the entries among the first kIndexed whose verb begins with it, a
        // bit each, in table order.
        std::array<uint64_t, 32> ByFirst{};

        constexpr explicit VerbIndex(std::span<const Entry> entries)
            : Of(entries.data()), Size(entries.size()) {
            for (size_t i = 0; i < entries.size(); ++i) {
                if (entries[i].Verb == nullptr)
                    VerbLessIn = VerbLessIn | entries[i].States;
                else if (i < kIndexed)
                    ByFirst[key(entries[i].Verb[0])] |= uint64_t{1} << i;
            }
        }
        constexpr bool indexes(std::span<const Entry> entries) const {
            return Of == entries.data() && Size == entries.size();
        }
    };
    VerbIndex Index{Entries};
};

// True when no two entries of a table name the same verb (without case): a
// table built from rows added side by side can check it at compile time.
template <typename Entry, size_t N> constexpr bool VerbsAreUnique(const Entry (&entries)[N]) {
    for (size_t i = 0; i < N; ++i)
        for (size_t j = i + 1; j < N; ++j)
            if (entries[i].Verb != nullptr && entries[j].Verb != nullptr &&
                mv::ascii::equalsNoCase(entries[i].Verb, entries[j].Verb))
                return false;
    return true;
}

namespace detail {

constexpr char kWordBreaks[] = " \t\r\n";

// The entry a verb (or, with VerbPrefix, a line) names in state.
template <typename Entry> struct Lookup {
    const Entry* Named = nullptr; // the entry that takes the line or that the word names
    bool Runs = false;            // Named has a handler and takes the current state
};

template <typename Table, typename State>
Lookup<typename Table::Entry> find(const Table& table, State state, std::string_view word) {
    Lookup<typename Table::Entry> out;
    using Index = typename Table::VerbIndex;
    const bool indexed = table.Index.indexes(table.Entries);
    if (!indexed || table.Index.VerbLessIn.contains(state))
        for (const auto& entry : table.Entries)
            if (entry.Verb == nullptr && entry.States.contains(state)) {
                out.Named = &entry;
                out.Runs = entry.Handler != nullptr;
                return out;
            }
    // The first character rejects most verbs before a whole comparison; the
    // index compares only the entries whose verb begins with it, in order.
    const char first = static_cast<char>((word.empty() ? '\0' : word[0]) | 0x20);
    auto named = [&](const typename Table::Entry& entry) {
        if (entry.Verb == nullptr || static_cast<char>(entry.Verb[0] | 0x20) != first ||
            !(table.VerbPrefix ? mv::ascii::startsWithNoCase(word, entry.Verb)
                               : mv::ascii::equalsNoCase(word, entry.Verb)))
            return false;
        if (entry.Handler != nullptr && entry.States.contains(state)) {
            out.Named = &entry;
            out.Runs = true;
            return true;
        }
        if (out.Named == nullptr)
            out.Named = &entry;
        return false;
    };
    size_t unindexed = 0;
    if (indexed) {
        for (uint64_t candidates = table.Index.ByFirst[Index::key(first)]; candidates != 0;
             candidates &= candidates - 1)
            if (named(table.Entries[static_cast<size_t>(std::countr_zero(candidates))]))
                return out;
        unindexed = Index::kIndexed;
    }
    for (size_t i = unindexed; i < table.Entries.size(); ++i)
        if (named(table.Entries[i]))
            return out;
    return out;
}

// A line taken apart as the dispatcher reads it.
template <typename Entry> struct Reading : Lookup<Entry> {
    const char* Shown;     // the line as logs start it
    std::string_view Word; // the first word
    const char* Rest;      // what follows the word (with VerbPrefix, the verb) and its blanks
};

template <typename Table, typename State>
Reading<typename Table::Entry> read(const Table& table, State state, const char* line) {
    Reading<typename Table::Entry> out{};
    if (table.VerbPrefix) {
        // The verb is the line's beginning as it stands, whatever follows it.
        out.Shown = line;
        out.Word = std::string_view(line, std::strcspn(line, kWordBreaks));
        static_cast<Lookup<typename Table::Entry>&>(out) = find(table, state, line);
        const char* rest = line;
        if (out.Named != nullptr && out.Named->Verb != nullptr)
            rest += std::strlen(out.Named->Verb);
        out.Rest = rest + std::strspn(rest, " \t");
        return out;
    }
    out.Shown = line + std::strspn(line, " \t");
    const char* word = line + std::strspn(line, kWordBreaks);
    size_t length = std::strcspn(word, kWordBreaks);
    out.Word = std::string_view(word, length);
    out.Rest = word + length + std::strspn(word + length, " \t\r");
    static_cast<Lookup<typename Table::Entry>&>(out) = find(table, state, out.Word);
    return out;
}

template <typename Table, typename State>
std::string mask(const Table& table, State state, const Reading<typename Table::Entry>& reading) {
    const char* kMask = table.MaskText;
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
        if (table.VerbPrefix)
            return reading.Rest[length] == '\0'
                       ? std::string(reading.Shown)
                       : std::string(reading.Shown, reading.Rest + length) + " " + kMask;
        const char* after = reading.Rest + length + std::strspn(reading.Rest + length, " \t\r");
        return std::string(named->Verb) + " " + std::string(reading.Rest, length) +
               (*after != '\0' ? std::string(" ") + kMask : std::string());
    }
    if (named == nullptr && (table.VerbPrefix || !reading.Word.empty()) &&
        table.MaskUnknownWordsIn.contains(state))
        return kMask;
    return reading.Shown;
}

// Steps 3 to 5 for the entry found.
template <typename Table, typename Context, typename State>
void run(const Table& table, Context* context, State state,
         const Lookup<typename Table::Entry>& found) {
    if (table.JunkLimit != 0 && table.JunkCount != nullptr &&
        (!found.Runs || (found.Named->Flags & kJunk) != 0)) {
        uint32_t* count = table.JunkCount(context);
        if (++*count > table.JunkLimit && table.OverJunkLimit != nullptr) {
            table.OverJunkLimit(context);
            return;
        }
    }
    if (table.Prepare != nullptr)
        table.Prepare(context, state, found.Named);
    if (found.Runs)
        found.Named->Handler(context);
    else if (table.Refuse != nullptr)
        table.Refuse(context, state, found.Named);
}

} // namespace detail

// The line as logs may show it in state (the rules above).
template <typename Context, typename State, typename Result>
std::string MaskedLine(const CommandTable<Context, State, Result>& table, State state,
                       const char* line) {
    return detail::mask(table, state, detail::read(table, state, line));
}

// One line, read in state, through the table (the steps above). The line may
// be the protocol's own buffer: Prepare may split it in place.
template <typename Context, typename State, typename Result>
void Dispatch(const CommandTable<Context, State, Result>& table, Context* context, State state,
              const char* line) {
    auto reading = detail::read(table, state, line);
    if (table.LogLine != nullptr)
        table.LogLine(context, detail::mask(table, state, reading));
    detail::run(table, context, state, reading);
}

// One verb the protocol has taken out of its line itself, whole (an embedded
// NUL is an ordinary byte), through the table without logging.
template <typename Context, typename State, typename Result>
void DispatchVerb(const CommandTable<Context, State, Result>& table, Context* context, State state,
                  std::string_view verb) {
    detail::run(table, context, state, detail::find(table, state, verb));
}

} // namespace mv::command

#endif
