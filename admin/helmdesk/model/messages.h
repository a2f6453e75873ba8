/*
 * messages.h - what the console tells the user, as data: a string id with its
 * inserts and box style, and for failures the Win32 code shown below it
 * (the error box's text is the message, "\nError: <code>\n<system text>\n").
 *
 * Who includes it: the console's model and widgets (no Qt).
 */
#ifndef MERVANE_ADMIN_HELMDESK_MODEL_MESSAGES_H
#define MERVANE_ADMIN_HELMDESK_MODEL_MESSAGES_H

#include <string>
#include <vector>

#include "platform/win32.h"

namespace helmdesk {

// Message box styles (the MB_ bits the console uses).
inline constexpr unsigned kBoxOk = 0x0, kBoxOkCancel = 0x1, kBoxYesNo = 0x4, kBoxIconError = 0x10,
                          kBoxIconQuestion = 0x20, kBoxIconWarning = 0x30, kBoxIconInfo = 0x40,
                          kBoxDefaultSecond = 0x100;

struct Message {
    unsigned id = 0;
    std::vector<std::string> inserts; // %1, %2
    unsigned style = kBoxOk;
    bool withCode = false; // an error box: the code and its system text follow
    DWORD code = 0;
};

Message Warning(unsigned id, std::vector<std::string> inserts = {});
Message ErrorBox(DWORD code, unsigned id, std::vector<std::string> inserts = {},
                 unsigned style = kBoxIconError);

// The error box's text: the string with its inserts, then (for withCode) the
// code as "%u" up to 0xFFFF, else "0x%8.8X", and the system text wrapped at
// 50 characters.
std::string MessageText(const Message& message);
std::string ReportErrorText(DWORD code, unsigned id, const std::string* first = nullptr,
                            const std::string* second = nullptr);

} // namespace helmdesk

#endif
