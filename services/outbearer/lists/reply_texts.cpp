// The list server's reply texts (Journal, command log) and their formatting.
#include "services/outbearer/lists/lists.h"

#include <vector>

#include "postkit_log.h"

namespace outbearer {

namespace {

// Turns a numeric text id and a list of string inserts into one finished reply text. The texts sit
// in a constant table that is searched from top to bottom; the text found is handed with the
// inserts to XLogFormatMessage, and its result is copied into a std::string. An unknown id and a
// failed formatting both give an empty string, so a caller sees a blank reply and no error.
// Nothing is kept between calls.
struct ListText {
    // requests.cpp passes these numbers as literals and also keeps them in its join and leave
    // tables, so an id cannot be renumbered here alone. The numbering has gaps: 280 to 282, 289
    // and 290 have no entry and format to "".
    DWORD Id;
    // The order of inserts belongs to each text: 262 takes the address first and the list second,
    // 258 the list first and the address second. Swapping %1 and %2 here means changing the
    // callers too.
    const char* Text;
};

// Compiled in byte for byte; %1..%3 are the inserts, !d! and !u! numbers.
constexpr ListText kTexts[] = {
    {256, "\r\n------ Commands to %3 by %1 at %2 ------\r\n"},
    {257, "\r\nWelcome to the %1 %2 Mailing List Server at %3.\r\n\r\n\r\n"},
    {258, "Your request to join the %1 list as %2\r\nhas been forwarded to the list "
          "moderator.\r\n\r\n"},
    {259, "Failed to process JOIN the moderated %1 mailing list: error %2!d!.\r\n\r\n"},
    {260, "You may not add \"%1\" addresses to a mailing list.\r\n\r\n"},
    {261, "%1 is not a valid email address.\r\n\r\n"},
    {262, "%1 has been added to the %2 mailing list.\r\n\r\n"},
    {263, "A separate welcome message has been sent.\r\n\r\n"},
    {264, "Sorry, you cannot join the %1 mailing list by this method.\r\n\r\n"},
    {265, "%1 is already a member of the %2 mailing list.\r\n\r\n"},
    {266, "Cannot add %1 to the %2 mailing list: error %3!d!.\r\n\r\n"},
    {267, "%1 cannot accept commands for the %2 mailing list.\r\n\r\n"},
    {268, "You cannot add \"%1\" to this mailing list in this way.\r\n\r\n"},
    {269, "Invalid or indecipherable mail address.\r\n\r\n"},
    {270, "Your request to remove %2 from the %1 list\r\nhas been forwarded to the list "
          "moderator.\r\n\r\n"},
    {271, "Failed to process LEAVE the moderated %1 mailing list: error %2!d!.\r\n\r\n"},
    {272, "%1 has been removed from the %2 mailing list.\r\n\r\n"},
    {273, "A separate goodbye message has been sent.\r\n\r\n"},
    {274, "Sorry, you cannot leave the %1 mailing list by this method.\r\n\r\n"},
    {275, "%1 is not a member of the %2 mailing list.\r\n\r\n"},
    {276, "Cannot remove %1 from the %2 mailing list: error %3!d!.\r\n\r\n"},
    {277, "%1 cannot accept commands for the %2 mailing list.\r\n\r\n"},
    {278, "You cannot remove \"%1\" from this mailing list in this way.\r\n\r\n"},
    {279, "Invalid or indecipherable mail address.\r\n\r\n"},
    {283, "A separate help message has been sent.\r\n\r\n"},
    {284, "This mailing list processor understands the following commands:\r\n\r\n   HELP\r\n"
          "        Produces this message\r\n\r\n   JOIN [listname [address]]\r\n"
          "        Subscribe to mailing list\r\n\r\n   LEAVE [listname [address]]\r\n"
          "        Unsubscribe from mailing list\r\n\r\n   STOP\r\n"
          "        Stop processing commands (eg to avoid processing your signature)\r\n\r\n"
          "   SUBSCRIBE [listname [address]]\r\n        Subscribe to mailing list;\r\n\r\n"
          "   UNSUBSCRIBE [listname [address]]\r\n        Unsubscribe from mailing list\r\n\r\n"
          "Commands should be placed in the body of the mail message.\r\n"
          "If you have problems with this mailing list processor, you\r\n"
          "may obtain help from a human by mailing %1.\r\n\r\n"},
    {285, "Help text sent in Journal message.\r\n\r\n"},
    {286, "End of commands detected.\r\n\r\n"},
    {287, "Command %1 not recognised.\r\n\r\n"},
    {288, "The %1 mailing list has %2!u! members.\r\n\r\n"},
    {291, "The mailing list processor cannot enumerate the list members.\r\nError code "
          "%1!u!\r\n%2\r\n\r\n"},
    {292, "A request for confirmation has been sent to %1.\r\n\r\n"},
    {293, "The confirmation code is not valid or has expired.\r\n\r\n"},
    {294, "A confirmation for %1 was sent less than a day ago; it is not sent again.\r\n\r\n"},
    {295, "Answered above.\r\n\r\n"},
    {296, "Further commands ignored: at most %1 are read from one message.\r\n\r\n"},
    {297, "%1 has been sent the %2!u! messages an address gets from here in a day; nothing more "
          "is sent to it today.\r\n\r\n"},
    {298, "A confirmation for %1, asked for by that address, is pending; it is not sent "
          "again.\r\n\r\n"},
};

} // namespace

// Inserts are matched by position, the first one being %1. Numbers come as decimal text as well,
// for instance std::to_string(5), because each insert is handed on as a character pointer.
std::string FormatListText(DWORD id, std::initializer_list<std::string> inserts) {
    const char* text = nullptr;
    // The search does not stop at a match, so with a duplicate id the later entry would win.
    for (const ListText& t : kTexts)
        if (t.Id == id)
            text = t.Text;
    if (text == nullptr)
        return "";
    // These pointers borrow from the strings in inserts, which live until the caller's full
    // expression ends; they must not be kept beyond this call.
    std::vector<const char*> values;
    for (const std::string& s : inserts)
        values.push_back(s.c_str());
    char* formatted = XLogFormatMessage(0, text, static_cast<DWORD>(values.size()), values.data());
    if (formatted == nullptr)
        return "";
    // The text is copied before LocalFree releases the formatter's buffer, which this function
    // owns once the call has succeeded.
    std::string out = formatted;
    LocalFree(formatted);
    return out;
}

} // namespace outbearer
