/*
 * console_messages.h - how the command-line tools print their texts.
 *
 * Who includes it: the suite's console tools (mailbox, alias, Redrive, and the
 * configuration-saver tool as it comes). Each tool keeps its own string
 * table of numbered texts with "%1"/"%2" placeholders; ConsoleMessages prints
 * them on standard output, one text and a line end per call, flushed at once
 * so output interleaves sanely with a script's own.
 *
 * Error texts: an error prints as its decimal number and its words, from
 * the tool's ownCodes function for its own codes (the suite's codes carry bit
 * 0x20000000) or else the suite's one table (platform/error_text.h); a code
 * neither knows prints as the bare number.
 *
 * Single-threaded tools only; nothing here keeps state between calls.
 */
#ifndef MERVANE_TOOLS_CONSOLE_MESSAGES_H
#define MERVANE_TOOLS_CONSOLE_MESSAGES_H

#include <functional>
#include <span>
#include <string>

#include "platform/win32.h"
#include "tools/console/tool_base.h"

namespace mvtools {

struct MessageText {
    unsigned id;
    const char* text;
};

// The id of "Version %1" in every table printed through ConsoleMessages.
constexpr unsigned kVersionText = 10;

class ConsoleMessages : public MessageSink {
  public:
    using OwnCodeText = std::function<std::string(DWORD code)>;

    explicit ConsoleMessages(std::span<const MessageText> table, OwnCodeText ownCodes = {})
        : table_(table), ownCodes_(std::move(ownCodes)) {}

    // The text of id, "" when the table has none.
    std::string text(unsigned id) const;
    // The text with its inserts in place: without insert1 the text as stored
    // (placeholders kept); with inserts, "%1"/"%2" replaced and any other
    // placeholder ("%" and a digit or capital letter) printed as "?".
    std::string format(unsigned id, const char* insert1 = nullptr,
                       const char* insert2 = nullptr) const;
    void print(unsigned id, const char* insert1 = nullptr, const char* insert2 = nullptr) const;
    // Prints id with insert 2 being the code in decimal and, when it has a
    // text, ": " and that text.
    void printError(unsigned id, const char* insert1, DWORD code) const;
    std::string errorText(DWORD code) const;
    // The code in decimal and, when it has a text, ": " and that text.
    std::string errorInsert(DWORD code) const;
    // kVersionText with the suite's version.
    void printVersion() const;

    void show(unsigned id, const char* insert1, const char* insert2) const override {
        print(id, insert1, insert2);
    }
    void showError(unsigned id, const char* insert1, DWORD code) const override {
        printError(id, insert1, code);
    }

  private:
    std::span<const MessageText> table_;
    OwnCodeText ownCodes_;
};

} // namespace mvtools

#endif
