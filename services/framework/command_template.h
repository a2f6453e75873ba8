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
 * bare, ${1} inside double quotes, '"${1}"' inside single quotes). Whatever
 * quotes, backquotes or $( ) surround it, a value stays one piece of data.
 * A template that hands its text to a second shell (eval, su -c "...")
 * must pass the value as an argument of its own.
 *
 * Errors: none. Threads: any; no shared state.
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
    void AppendText(std::string_view text);
    void AppendValue(std::string_view value);
    /* The line for "/bin/sh -c": "set -- 'value' ...; " and the template
     * with its references; the template alone when no value went in. */
    std::string Line() const;
    /* The template's length with each value counted as itself: what the
     * line would be if the values were written in. */
    size_t ExpandedLength() const { return expandedLength_; }

  private:
    enum class Quoting : char { Bare, Single, Double, Backquote, Paren };
    Quoting quoting() const { return nesting_.empty() ? Quoting::Bare : nesting_.back(); }
    void track(char c);

    std::string body_;
    std::string parameters_;
    size_t count_ = 0;
    size_t expandedLength_ = 0;
    std::vector<Quoting> nesting_;
    bool escaped_ = false;
    bool dollar_ = false;
};

/* A command-line template with "%" and a letter given a value replaced by a
 * reference to that value (see above); "%" before any other character keeps
 * the character ("%%" is "%"), and a "%" at the very end is dropped. */
struct CommandValue {
    char Letter;
    std::string_view Value;
};
std::string ExpandCommandTemplate(const char* command, std::initializer_list<CommandValue> values);

#endif
