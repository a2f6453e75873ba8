// The wire syntax alone: commands cut from bytes however they arrive, the
// tokenizer's limits and edge cases, and the reply layout at a width.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/postwarden/line_assembler.h"
#include "services/postwarden/reply.h"
#include "services/postwarden/tokenizer.h"

namespace {

using postwarden::LineAssembler;
using Result = LineAssembler::Result;

// The commands (or "<too long>") the bytes give, fed in pieces of step bytes.
std::vector<std::string> assemble(const std::string& bytes, size_t step, size_t limit = 64) {
    LineAssembler assembler;
    std::vector<std::string> out;
    for (size_t at = 0; at < bytes.size(); at += step) {
        assembler.append(bytes.data() + at, std::min(step, bytes.size() - at));
        std::string command;
        for (Result r; (r = assembler.next(limit, command)) != Result::Incomplete;)
            out.push_back(r == Result::Command ? command : "<too long>");
    }
    return out;
}

TEST(LineAssembly, SameBytesGiveSameCommandsHoweverSplit) {
    struct Case {
        std::string Bytes;
        std::vector<std::string> Commands;
    };
    const Case cases[] = {
        {"A\r\nB c\r\n", {"A", "B c"}},
        {"A \\\r\nb\r\n", {"A b"}},                           // continuation
        {"L {5}\r\na\r\nb\\ x\r\n", {"L {5}\r\na\r\nb\\ x"}}, // literal bytes kept as they are
        {"L {2}\r\n\\\r\r\nN\r\n", {"L {2}\r\n\\\r", "N"}},   // no continuation inside a literal
        {"A\nB\r\n", {"A\nB"}},                               // a bare LF is a byte
        {"\\{3}\r\nX\r\n", {"\\{3}", "X"}},                   // an escaped brace is no literal
        {std::string(70, 'x') + "\r\nok\r\n", {"<too long>", "ok"}},
        {"L {100}\r\n" + std::string(100, 'y') + "\r\nok\r\n", {"<too long>", "ok"}},
        {"L {99999999999999999999999}\r\nabc\r\n", {}}, // waits for its bytes
    };
    for (const Case& c : cases)
        for (size_t step : {c.Bytes.size(), size_t{1}, size_t{2}, size_t{3}, size_t{7}})
            EXPECT_EQ(c.Commands, assemble(c.Bytes, step)) << c.Bytes << " step " << step;
}

std::vector<postwarden::Token> tokens(std::string& line, bool* ok = nullptr) {
    std::vector<postwarden::Token> out;
    bool result = postwarden::TokeniseCommand(line, out);
    if (ok != nullptr)
        *ok = result;
    return out;
}

TEST(Tokenizer, KindsEscapesAndEdges) {
    std::string line = "7 CMD a\\ b \"q \\\"x\\\"\" (l1 (l2)) {3}\r\nx y tail";
    auto t = tokens(line);
    ASSERT_EQ(7u, t.size());
    EXPECT_EQ("7", t[0].text());
    EXPECT_EQ("a b", t[2].text());
    EXPECT_EQ(postwarden::TokenType::Quoted, t[3].Type);
    EXPECT_EQ("q \"x\"", t[3].text());
    ASSERT_EQ(postwarden::TokenType::List, t[4].Type);
    ASSERT_EQ(2u, t[4].Items.size());
    EXPECT_EQ("l2", t[4].Items[1].Items[0].text());
    EXPECT_EQ(postwarden::TokenType::Literal, t[5].Type);
    EXPECT_EQ("x y", t[5].text());
    EXPECT_TRUE(t[5].isText());
    EXPECT_EQ("tail", t[6].text());

    std::string stray = "LOGIN ) a b"; // a stray ")" ends the line
    EXPECT_EQ(1u, tokens(stray).size());
    std::string bad = "A {3x} B"; // not "{n}" CR LF: the level ends there
    EXPECT_EQ(2u, tokens(bad).size());
}

TEST(Tokenizer, NestingIsBounded) {
    bool ok = false;
    std::string deep(100000, '(');
    EXPECT_TRUE(tokens(deep, &ok).empty());
    EXPECT_FALSE(ok);
    std::string fine = std::string(postwarden::kMaxListDepth, '(') + "x";
    tokens(fine, &ok);
    EXPECT_TRUE(ok);
}

std::string format(const postwarden::ReplyList& list, DWORD width) {
    std::string out;
    postwarden::FormatReply(list, width, out);
    return out;
}

TEST(ReplyLayout, FlowsBreaksAndNeverCuts) {
    postwarden::ReplyList list;
    auto& names = postwarden::AddListToken(list);
    for (const char* name : {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"})
        postwarden::AddQuotedToken(names.Items, name);
    postwarden::AddRawLine(list, "200 Ok");
    EXPECT_EQ("\t(\"alpha\" \"bravo\" \"charlie\" \"delta\" \"echo\" \"foxtrot\")\r\n200 Ok\r\n",
              format(list, 512));
    // At 40 the list breaks: one tab before each parenthesis, two before
    // each element, no line longer than the width.
    const std::string broken =
        "\t(\r\n\t\t\"alpha\"\r\n\t\t\"bravo\"\r\n\t\t\"charlie\"\r\n\t\t\"delta\"\r\n"
        "\t\t\"echo\"\r\n\t\t\"foxtrot\"\r\n\t)\r\n200 Ok\r\n";
    EXPECT_EQ(broken, format(list, 40));
    EXPECT_EQ(broken, format(list, 32));

    // What is wider than the width stands alone, whole; a status line too.
    postwarden::ReplyList wide;
    postwarden::AddAtomToken(wide, std::string(100, 'w'));
    postwarden::AddRawLine(wide, "502 \"Wrong state or privilege level\"");
    EXPECT_EQ("\t" + std::string(100, 'w') + "\r\n502 \"Wrong state or privilege level\"\r\n",
              format(wide, 32));

    // Line ends and long values go as literals, byte for byte.
    postwarden::ReplyList values;
    auto& items = postwarden::AddListToken(values);
    postwarden::AddQuotedToken(items.Items, "a\r\nb");
    postwarden::AddQuotedToken(items.Items, std::string(1023, 'z'));
    postwarden::AddQuotedToken(items.Items, "q\"");
    postwarden::AddRawLine(values, "200 Ok");
    EXPECT_EQ("\t({4}\r\na\r\nb {1023}\r\n" + std::string(1023, 'z') + " \"q\\\"\")\r\n200 Ok\r\n",
              format(values, 512));
}

TEST(ReplyLayout, TopLevelAtomAndManyItems) {
    postwarden::ReplyList list;
    postwarden::AddAtomToken(list, "Yes");
    postwarden::AddRawLine(list, "230 Ok");
    EXPECT_EQ("Yes\r\n230 Ok\r\n", format(list, 512));

    postwarden::ReplyList many;
    auto& items = postwarden::AddListToken(many);
    for (int i = 0; i < 100000; ++i)
        postwarden::AddNumberToken(items.Items, i, false);
    postwarden::AddRawLine(many, "200 Ok");
    std::string out = format(many, 512);
    EXPECT_EQ(0u, out.find("\t(\r\n\t\t0\r\n\t\t1\r\n"));
    EXPECT_EQ(100000u + 3u, static_cast<size_t>(std::count(out.begin(), out.end(), '\n')));
}

} // namespace
