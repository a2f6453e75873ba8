/*
 * tokenizer.h - a management command line taken apart into its tokens:
 * atoms, quoted strings, literals and parenthesised lists.
 *
 * The token texts stay in the line buffer: escapes are undone in place (the
 * write position never passes the read position) and each token is a view
 * of its bytes, so a token lives as long as the buffer. Lists nest at most
 * kMaxListDepth deep; a deeper line is refused as a whole.
 *
 * Who uses it: the management server's dispatch and its handlers (through
 * the argument list they are given). Pure; any thread.
 */
#ifndef MERVANE_POSTWARDEN_TOKENIZER_H
#define MERVANE_POSTWARDEN_TOKENIZER_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace postwarden {

constexpr size_t kMaxListDepth = 32;

enum class TokenType { Atom = 1, Quoted = 2, Literal = 4, List = 8 };

struct Token {
    TokenType Type;
    std::string_view Text;    // atoms, quoted strings (unescaped), literals
    std::vector<Token> Items; // a list's elements

    // Atoms, quoted strings and literals all carry text a command may take.
    bool isText() const { return Type != TokenType::List; }
    std::string text() const { return std::string(Text); }
};

// Tokenizes line in place. False when lists nest deeper than kMaxListDepth.
bool TokeniseCommand(std::string& line, std::vector<Token>& out);

} // namespace postwarden

#endif
