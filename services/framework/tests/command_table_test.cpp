// The command table's dispatcher over a toy protocol: lookup, states, masking, flags, junk limit.
#include "services/framework/command_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mv::command::CommandEntry;
using mv::command::CommandTable;

enum class Toy { Start, Ready, Answer };

struct ToySession {
    std::string Trace;
    uint32_t Junk = 0;
};

using Entry = CommandEntry<ToySession, Toy>;

// A protocol's own flag, as the IMAP4 server's expunge withholding will be.
constexpr uint32_t kWithholds = mv::command::kProtocolFlags;

template <const char* Name> void run(ToySession* session) {
    session->Trace += std::string("run ") + Name + "|";
}
constexpr char kLogin[] = "LOGIN", kPass[] = "PASS", kNoop[] = "NOOP", kFetch[] = "FETCH",
               kQuit[] = "QUIT", kAnswer[] = "answer";

const Entry kEntries[] = {
    {"LOGIN", run<kLogin>, {Toy::Start}, mv::command::kSecretAfterFirstWord},
    {"PASS", run<kPass>, {Toy::Start}, mv::command::kSecretArgument},
    {"NOOP", run<kNoop>, {Toy::Start, Toy::Ready}, mv::command::kJunk},
    {"FETCH", run<kFetch>, {Toy::Ready}, kWithholds, 7},
    {"SEARCH", nullptr, {}, kWithholds}, // known, not served
    {"QUIT", run<kQuit>, {Toy::Start, Toy::Ready}},
    {nullptr, run<kAnswer>, {Toy::Answer}, mv::command::kSecretLine},
};

std::string nameOf(const Entry* entry) {
    if (entry == nullptr)
        return "-";
    return entry->Verb != nullptr ? entry->Verb : "*";
}

CommandTable<ToySession, Toy> toyTable(uint32_t junkLimit) {
    CommandTable<ToySession, Toy> table{
        .Entries = kEntries,
        .MaskUnknownWordsIn = {Toy::Start},
        .LogLine = [](ToySession* s,
                      const std::string& shown) { s->Trace += "log " + shown + "|"; },
        .Prepare =
            [](ToySession* s, Toy, const Entry* named) {
                s->Trace += "prepare " + nameOf(named);
                if (named != nullptr && (named->Flags & kWithholds) != 0)
                    s->Trace += " withholds";
                if (named != nullptr && named->Event != 0)
                    s->Trace += " event " + std::to_string(named->Event);
                s->Trace += "|";
            },
        .Refuse = [](ToySession* s, Toy,
                     const Entry* named) { s->Trace += "refuse " + nameOf(named); },
    };
    table.JunkLimit = junkLimit;
    table.JunkCount = [](ToySession* s) { return &s->Junk; };
    table.OverJunkLimit = [](ToySession* s) { s->Trace += "over limit"; };
    return table;
}

TEST(CommandTable, LookupStatesMaskingAndFlags) {
    struct Case {
        Toy State;
        const char* Line;
        const char* Trace;
    } cases[] = {
        {Toy::Start, "login alice secret\r", "log LOGIN alice ********|prepare LOGIN|run LOGIN|"},
        {Toy::Start, "LOGIN alice\r", "log LOGIN alice|prepare LOGIN|run LOGIN|"},
        {Toy::Start, "LOGIN\r", "log LOGIN\r|prepare LOGIN|run LOGIN|"},
        {Toy::Start, "PASS a word", "log PASS ********|prepare PASS|run PASS|"},
        // A secret run into its verb, or behind a leading CR, is still masked.
        {Toy::Start, "pass:word", "log PASS ********|prepare -|refuse -"},
        {Toy::Ready, "Password x", "log PASS ********|prepare -|refuse -"},
        {Toy::Start, " \rPASS x", "log PASS ********|prepare PASS|run PASS|"},
        // Before login a stray word may be a password; after it, it shows.
        {Toy::Start, "hunter2 x", "log ********|prepare -|refuse -"},
        {Toy::Ready, "hunter2 x", "log hunter2 x|prepare -|refuse -"},
        {Toy::Start, "\r", "log \r|prepare -|refuse -"},
        {Toy::Start, "\tnoop\r", "log noop\r|prepare NOOP|run NOOP|"},
        // Exact words only; the wrong state refuses a known verb, which shows.
        {Toy::Ready, "NOOPS", "log NOOPS|prepare -|refuse -"},
        {Toy::Start, "fetch 1", "log fetch 1|prepare FETCH withholds event 7|refuse FETCH"},
        {Toy::Ready, "FETCH 1", "log FETCH 1|prepare FETCH withholds event 7|run FETCH|"},
        {Toy::Start, "search x", "log search x|prepare SEARCH withholds|refuse SEARCH"},
        // In the answer state every line goes to the verb-less entry, masked.
        {Toy::Answer, "QUIT", "log ********|prepare *|run answer|"},
    };
    auto table = toyTable(0);
    for (const Case& c : cases) {
        ToySession session;
        mv::command::Dispatch(table, &session, c.State, c.Line);
        EXPECT_EQ(c.Trace, session.Trace) << c.Line;
        EXPECT_EQ(0u, session.Junk) << c.Line;
    }
}

TEST(CommandTable, JunkVerbsAndRefusalsCountAndThePastLimitLineRunsNothing) {
    auto table = toyTable(2);
    ToySession session;
    for (const char* line : {"NOOP", "QUIT", "bogus"})
        mv::command::Dispatch(table, &session, Toy::Ready, line);
    EXPECT_EQ(2u, session.Junk);
    session.Trace.clear();
    mv::command::Dispatch(table, &session, Toy::Ready, "NOOP");
    EXPECT_EQ("log NOOP|over limit", session.Trace);
}

// The receiver's reading: verbs are prefixes of the line as it stands, and
// masks read as the table says.
TEST(CommandTable, PrefixVerbsAndTheTablesMaskText) {
    const Entry entries[] = {
        {"AUTH", run<kLogin>, {Toy::Start}, mv::command::kSecretAfterFirstWord},
        {"NOOP", run<kNoop>, {Toy::Start}},
    };
    auto table = toyTable(0);
    table.Entries = entries;
    table.VerbPrefix = true;
    table.MaskText = "<hidden>";
    struct Case {
        const char* Line;
        const char* Trace;
    } cases[] = {
        {"NOOPX", "log NOOPX|prepare NOOP|run NOOP|"},
        {" NOOP", "log <hidden>|prepare -|refuse -"},
        {"auth  PLAIN c2VjcmV0\r", "log auth  PLAIN <hidden>|prepare AUTH|run LOGIN|"},
        {"AUTH PLAIN\r", "log AUTH PLAIN <hidden>|prepare AUTH|run LOGIN|"},
        {"AUTH PLAIN", "log AUTH PLAIN|prepare AUTH|run LOGIN|"},
        {"AUTHPLAIN x", "log AUTHPLAIN <hidden>|prepare AUTH|run LOGIN|"},
        {"AUTH  ", "log AUTH  |prepare AUTH|run LOGIN|"},
        // Unknown lines in a masked state, an empty one too.
        {"c2VjcmV0", "log <hidden>|prepare -|refuse -"},
        {"", "log <hidden>|prepare -|refuse -"},
    };
    for (const Case& c : cases) {
        ToySession session;
        mv::command::Dispatch(table, &session, Toy::Start, c.Line);
        EXPECT_EQ(c.Trace, session.Trace) << c.Line;
    }
}

// A table larger than its first-character index: verbs past it are found,
// and the first entry that runs still wins wherever it stands. Events tell
// the entries apart.
TEST(CommandTable, LookupPastTheIndexedEntriesKeepsTableOrder) {
    std::vector<std::string> verbs;
    for (int i = 0; i < 70; ++i)
        verbs.push_back((i % 2 == 0 ? "V" : "W") + std::to_string(i));
    verbs[3] = verbs[66] = "dup";
    std::vector<Entry> entries;
    for (size_t i = 0; i < verbs.size(); ++i)
        entries.push_back({verbs[i].c_str(), run<kNoop>, {Toy::Ready}, 0, uint32_t(100 + i)});
    entries[3].States = {Toy::Start}; // named first, runs only elsewhere
    auto table = toyTable(0);
    table.LogLine = nullptr;
    const auto built = CommandTable<ToySession, Toy>{
        .Entries = entries, .Prepare = table.Prepare, .Refuse = table.Refuse};
    struct Case {
        Toy State;
        const char* Line;
        const char* Trace;
    } cases[] = {
        {Toy::Ready, "v4 x", "prepare V4 event 104|run NOOP|"},
        {Toy::Ready, "W67", "prepare W67 event 167|run NOOP|"},
        {Toy::Ready, "DUP", "prepare dup event 166|run NOOP|"},
        {Toy::Start, "DUP", "prepare dup event 103|run NOOP|"},
        {Toy::Start, "W67", "prepare W67 event 167|refuse W67"},
        {Toy::Ready, "X1", "prepare -|refuse -"},
        {Toy::Ready, "", "prepare -|refuse -"},
    };
    for (const Case& c : cases) {
        ToySession session;
        mv::command::Dispatch(built, &session, c.State, c.Line);
        EXPECT_EQ(c.Trace, session.Trace) << c.Line;
    }
}

// A verb the protocol took out of its line itself: whole (NUL included), no
// logging, flags and refusals as for a line.
TEST(CommandTable, DispatchVerbComparesTheWholeVerb) {
    auto table = toyTable(0);
    struct Case {
        Toy State;
        std::string Verb;
        const char* Trace;
    } cases[] = {
        {Toy::Ready, "fetch", "prepare FETCH withholds event 7|run FETCH|"},
        {Toy::Ready, std::string("FETCH\0x", 7), "prepare -|refuse -"},
        {Toy::Ready, "SEARCH", "prepare SEARCH withholds|refuse SEARCH"},
        {Toy::Ready, "FETCH 1", "prepare -|refuse -"},
    };
    for (const Case& c : cases) {
        ToySession session;
        mv::command::DispatchVerb(table, &session, c.State, c.Verb);
        EXPECT_EQ(c.Trace, session.Trace) << c.Verb;
    }
    constexpr Entry twice[] = {{"NOOP", nullptr, {}}, {"noop", nullptr, {}}};
    static_assert(!mv::command::VerbsAreUnique(twice));
    static_assert((mv::command::StateSet<Toy>{Toy::Start} | mv::command::StateSet<Toy>{Toy::Answer})
                      .contains(Toy::Answer));
}

} // namespace
