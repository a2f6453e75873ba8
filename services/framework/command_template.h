/*
 * command_template.h - configured command lines with values put in: a "%"
 * and a letter become that letter's value, which the shell takes as data.
 *
 * Who includes it: the services that run configured commands (the receiver's
 * IncomingMailCmd, the delivery agent's filters, lists and dial-up scripts,
 * the %EXECUTE directive). The values come from mail and from properties
 * others may set, so the shell never parses one: the line starts by setting
 * the positional parameters to the values (each in single quotes, where
 * nothing is special), and each place a value goes becomes a reference to
 * its parameter, written for the quoting the template has there ("${1}"
 * bare, ${1} inside double quotes, '"${1}"' inside single quotes). A
 * template that hands its text to a second shell (eval, su -c "...") must
 * pass the value as an argument of its own.
 *
 * The builder reads the template as /bin/sh will: quotes, escapes, comments,
 * $( ) and backquotes (whose text is read again once the backslashes before
 * $ ` \ and, inside double quotes, " are taken off), quotes inside ${ },
 * and "case ... in ... esac" (a keyword only where a command starts, its
 * patterns' ")" closing nothing), nested to any depth. A value where it
 * cannot tell what the shell makes of the text (after a backslash or a "$",
 * inside ${ } or $(( )), in a here-document, after a "case" or "esac" where
 * shells differ on whether it is a keyword) refuses the whole template:
 * Line() is empty and the last error ERROR_INVALID_DATA, RefusalReason()
 * says why, and the caller logs the template as not built. A wrong guess
 * would hand the shell a value as code or a wrong value.
 *
 * Errors: a refused template as above. Threads: any; no shared state.
 */
#ifndef MERVANE_FRAMEWORK_COMMAND_TEMPLATE_H
#define MERVANE_FRAMEWORK_COMMAND_TEMPLATE_H

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

/* text as one word for /bin/sh outside any quotes: in single quotes, each
 * "'" as '\''. */
std::string ShellQuote(std::string_view text);

/* A command line built piece by piece: template text as written, values as
 * references to positional parameters. */
class CommandLineBuilder {
  public:
    CommandLineBuilder();
    void AppendText(std::string_view text);
    void AppendValue(std::string_view value);
    /* The line for "/bin/sh -c": "set -- 'value' ...; " and the template
     * with its references; the template alone when no value went in; empty
     * (last error ERROR_INVALID_DATA) when the template was refused. */
    std::string Line() const;
    bool Refused() const { return refused_; }
    /* The template's length with each value counted as itself: what the
     * line would be if the values were written in. */
    size_t ExpandedLength() const { return expandedLength_; }

    /* Why the template was refused ("" while it is not): the place of the
     * value, or the text before it that the builder could not follow. */
    const std::string& RefusalReason() const { return refusal_; }

  private:
    // Script: the outermost text of a level; Paren: $( ); Group: ( ); the
    // four Case* frames: a "case" between its keyword and "in", before "in",
    // in its patterns, in the commands of a pattern.
    enum class Quoting : char {
        Script,
        Single,
        Double,
        Paren,
        Group,
        Brace,
        Arith,
        CaseSubject,
        CaseIn,
        CasePattern,
        CaseBody
    };
    // Where the next word stands in its command, which decides whether
    // "case" and "esac" are keywords there: a command's first word; an
    // argument of a command; after an assignment, a redirection or a
    // compound command's end (a command name, never a keyword, in some
    // shells only); in the words of a for, function, time or [[ (never a
    // command, but read otherwise by each shell); a redirection's target.
    enum class Place : char { Command, Argument, Unsure, Header, Target };
    struct Frame {
        Quoting quoting;
        Place place = Place::Command;      // of the frames that hold commands
        Place afterTarget = Place::Unsure; // the place after a redirection's target
        bool patternStart = false;         // CasePattern: where "esac" ends the case
    };
    // One reading of shell text: the outermost template, or the text of a
    // backquote, read again after its backslashes are taken off.
    struct Level {
        std::vector<Frame> nesting{Frame{Quoting::Script}};
        bool escaped = false;     // a backslash before the next character
        bool dollar = false;      // a "$" before the next character
        bool dollarParen = false; // "$(" just opened: "(" next makes it $((
        bool comment = false;
        bool lessThan = false;     // "<" before the next character
        bool redirect = false;     // "<" or ">" before the next character
        bool semicolon = false;    // ";" before the next character
        bool groupOpened = false;  // "(" of a group before the next character
        bool hereDocument = false; // "<<" seen: its body starts at the line's end
        // The word being read in a command: its plain characters, '\0' for
        // anything quoted, expanded or put in; empty at a word's start.
        std::string word;
        // Of a backquote's text only: opened inside double quotes, and a
        // backslash of the outer text waiting for its next character.
        bool inDouble = false;
        bool rawBackslash = false;
        Quoting top() const { return nesting.back().quoting; }
        bool command() const;
        bool insideBrace() const;
    };
    void feed(size_t level, char c);
    void track(Level& level, char c);
    void separate(Level& level, char c, bool afterSemicolon, bool afterRedirect,
                  bool afterGroupOpened);
    void endWord(Level& level, char c);
    void lose(const char* why);

    std::string body_;
    std::string parameters_;
    size_t count_ = 0;
    size_t expandedLength_ = 0;
    std::vector<Level> levels_;
    bool unreadable_ = false; // from here on the builder cannot follow the shell
    std::string unreadableWhy_;
    bool refused_ = false;
    std::string refusal_;
};

/* The reason logged for a refused template. */
inline constexpr const char* kCommandTemplateRefused =
    "the quoting around a value in the template could not be followed, so nothing was run";

/* A command-line template with "%" and a letter given a value replaced by a
 * reference to that value (see above); "%" before any other character keeps
 * the character ("%%" is "%"), and a "%" at the very end is dropped. Empty
 * when the template is refused, with the reason in *refusal when given (the
 * value's letter and place: "%r at character 12: ..."). */
struct CommandValue {
    char Letter;
    std::string_view Value;
};
std::string ExpandCommandTemplate(const char* command, std::initializer_list<CommandValue> values,
                                  std::string* refusal = nullptr);

#endif
