// The console's string table and insert formatting.
#include "admin/helmdesk/model/strings.h"

#include <iterator>

namespace helmdesk {

namespace {

// One entry of the table: a number and its text. Command prompts and messages share one number
// space, so a new message must not take a number that a command already uses.
struct StringRow {
    unsigned id;
    // A string literal with static lifetime, which lets ConsoleString hand out the pointer without
    // copying. Neighbouring literals in a row are joined into one text, so a long message can be
    // split over several source lines.
    const char* text;
};

// The rows are not in ascending order (57344 follows 59393, and 59242 comes before 59172), so
// lookup cannot use a binary search. A line break means two things here: in a command's prompt it
// parts the status text from the tool tip, in a message it is just a new line. "%1" and "%2" mark
// the places FormatInserts fills; in a text that goes through it, a percent sign standing directly
// before 1, 2 or another percent sign must be doubled to appear as itself.
const StringRow kStrings[] = {
    // The commands' prompts: status text, then the tool tip after a line break.
    {32777, "Register a mail server and add it to the list\nRegister new mail server"},
    {32778, "Remove the selected mail server from the list\nDe-register mail server"},
    {32781, "Create new domain\nCreate new domain"},
    {32782, "Rename default domain\nRename default domain"},
    {32783, "Delete domain\nDelete domain"},
    {32788, "View items in right pane as large icons\nLarge icons in right pane"},
    {32789, "View items in right pane as small icons\nSmall icons in right pane"},
    {32790, "View details of items in right pane\nDetails view in right pane"},
    {32791, "View items in right pane as a list\nList view in right pane"},
    {32792, "Arrange icons in right-hand pane\nArrange icons in right pane"},
    {32798, "Rename mailbox\nRename mailbox"},
    {32799, "Edit mailbox properties\nEdit mailbox properties"},
    {32800, "Delete mailbox\nDelete mailbox"},
    {32801, "New mailbox\nNew mailbox"},
    {32802, "New mailbox\nNew mailbox"},
    {32803, "New mailbox\nNew mailbox"},
    {32804, "New mailbox\nNew mailbox"},
    {32805, "New mailbox\nNew mailbox"},
    {32806, "New mailbox\nNew mailbox"},
    {32807, "Copy mailbox to another domain\nCopy mailbox to another domain"},
    {32808, "Move mailbox to another domain\nMove mailbox to another domain"},
    {32820, "New mail list\nNew mail list"},
    {32821, "New mail list\nNew mail list"},
    {32822, "New mail list\nNew mail list"},
    {32823, "New mail list\nNew mail list"},
    {32824, "New mail list\nNew mail list"},
    {32825, "New mail list\nNew mail list"},
    {32826, "Rename mail list\nRename mail list"},
    {32827, "Copy mail list to another domain\nCopy mail list to another domain"},
    {32828, "Move mail list to another domain\nMove mail list to another domain"},
    {32829, "Delete mail list\nDelete mail list"},
    {32830, "Edit mail list properties\nEdit mail list properties"},
    {32844, "Change the comment displayed for this server"},
    {32845, "Start services\nStart services"},
    {32846, "Stop services\nStop services"},
    {32851, "Disconnect from server\nDisconnect from server"},
    {32852, "Refresh items in right pane\nRefresh items in right pane"},
    {32853, "Change service port number\nChange service port number"},
    {32855, "Edit mailbox Access Keys\nEdit mailbox Access Keys"},
    {57664, "Show the console's version\nAbout"},
    {57665, "Close the console\nExit"},
    {57667, "List the help topics\nHelp Topics"},
    {57670, "Open the help page of the console\nHelp"},
    {59392, "Show or hide the tool bar\nToggle Tool Bar"},
    {59393, "Show or hide the status bar\nToggle Status Bar"},
    {57344, "helmdesk"},
    {59228, "The server cannot be configured by this version of the configuration console.\n"
            "Please use a more recent version."},
    {59242, "\nError: %1\n%2\n"},
    {59172, "New mail list"},
    {59180, "New mailbox"},
    {59198, "Mailbox name"},
    {59199, "Full name"},
    {59200, "Enabled"},
    {59201, "Disabled"},
    {59202, "Forward to"},
    {59203, "Delivery"},
    {59204, "Auto reply"},
    {59205, "List name"},
    {59206, "Moderators"},
    {59207, "Non-delivery reports"},
    {59208, "Who can send"},
    {59210, "Sender"},
    {59211, "Members"},
    {59212, "Anyone"},
    {59213, "Moderator"},
    {59258, "Cannot create new domain \"%1\""},
    {59259, "Some domains could not be converted."},
    {59351, "Type"},
    {59353, "The virtual domain \"%1\" is not bound to an IP address!\n\n"
            "If you create mailboxes in this domain, some mail client software\n"
            "will be unable to connect to the mailboxes.\n\n"
            "Are you sure you want to create mailboxes in this domain?"},
    {59354, "The following old-style domains have been detected. Old-style domains do not work "
            "with this version of the product. You have the following choices for each "
            "old-style domain:\n1. Convert them to new-style \"virtual domains\"\n"
            "2. Convert them into aliases for the default domain\n3. Delete them\n"
            "4. Continue without doing anything\n"
            "See the product documentation for further information."},
    {61204, "Entire Network"},
    {61208, "No domains found"},
    {61210, "Version"},
    {61212, "Searching for servers..."},
    {61213, "Console"},
    {61214, "About"},
    {61216, "This item is not configurable"},
    {61217, "Cannot connect to mail server on %1."},
    {61218, "The mail server is not installed on %1"},
    {61219, "Could not register %1."},
    {61220, "Could not de-register %1."},
    {61221, "Are you sure you want to remove %1 from the list of mail servers you are managing?"},
    {61222, "\"%1\" is already registered."},
    {61224, "\"%1\" is not registered."},
    {61225, "The change you have made will not be recognised until you restart the mail services.\n"
            "Do you want to restart the running services now?"},
    {61226, "The change you have made will not be recognised until you restart the mail services."},
    {61227, "Could not stop service %1."},
    {61228, "Could not restart service %1."},
    {61229, "Restarting"},
    {61230, "Stopping"},
    {61231, "Could not initialise domain manager."},
    {61232, "Could not initialise domain manager due to API version mismatch.\n\n"
            "Expected %1, found %2."},
    {61233, "Could not initialise mailbox manager."},
    {61234, "Could not initialise mailbox manager due to API version mismatch.\n\n"
            "Expected %1, found %2."},
    {61235, "\"%1\" is not a valid domain name."},
    {61236, "Could not rename the default domain."},
    {61237, "Could not create domain \"%1\"."},
    {61238, "Domain \"%1\" already exists."},
    {61239, "Are you sure you want to delete the \"%1\" domain?"},
    {61240, "Domain \"%1\" does not exist."},
    {61241, "Could not destroy domain \"%1\"."},
    {61242,
     "The domain \"%1\" is not empty.\n"
     "You must delete all the domain's mailboxes and mail lists before deleting the domain."},
    {61243, "anonymous"},
    {61244, "plugin"},
    {61246, "none"},
    {61247, "domain"},
    {61248, "server"},
    {61249, "Privilege"},
    {61250,
     "There are %1 items.  Sorting them will take time.\nAre you sure you want to go ahead?"},
    {61251, "Could not destroy the \"%1\" mailbox."},
    {61252, "Continue deleting?"},
    {61253, "Are you sure you want to delete mailbox \"%1@%2\" ? "},
    {61254, "\"%1\" is not a valid mailbox name."},
    {61255, "A mailbox called \"%1\" already exists in this domain."},
    {61256, "Could not create mailbox \"%1\""},
    {61257, "The domain's mailbox count is exceeded: \"%1\" was not created."},
    {61258, "Could not open mailbox \"%1\"."},
    {61259, "Could not copy property \"%1\" to \"%2\"."},
    {61260, "Could not set password for mailbox \"%1\"."},
    {61261, "Could not get password for mailbox \"%1\"."},
    {61262, "Confirm this action?"},
    {61263,
     "Could not write the access keys of mailbox \"%1\".\nContinue with the remaining mailboxes?"},
    {61264, "Could not delete the directory %1"},
    {61265, "Mailbox \"%1\" cannot be copied onto itself"},
    {61266, "Continue copying?"},
    {61267, "Do you want to rename directory\n%1\nto directory\n%2\n"},
    {61268, "Cannot rename\n%1\nto\n%2"},
    {61269, "Copying to the same domain is not allowed."},
    {61270, "Moving to the same domain is not allowed."},
    {61271, "Continue moving?"},
    {61272, "Could not read property \"%1\" from mailbox \"%2\"."},
    {61273, "New"},
    {61274, "Could not initialise mailing list manager."},
    {61275, "Could not initialise mailing list manager due to API version mismatch.\n\n"
            "Expected %1, found %2."},
    {61276, "Could not destroy the \"%1 mail list."},
    {61277, "\"%1\" is not a valid mail list name"},
    {61278, "A mail list called \"%1\" already exists in this domain."},
    {61279, "The domain's mail list count is exceeded: \"%1\" was not created."},
    {61280, "Could not create mail list \"%1\""},
    {61281, "Mail list \"%1\" cannot be copied onto itself"},
    {61282, "Could not open mail list \"%1\"."},
    {61283, "Could not save plugin configuration for mail list \"%1\"."},
    {61284, "Could not load plugin configuration for mail list \"%1\"."},
    {61285, "List members and digest members"},
    {61286, "Could not read property \"%1\" from mail list \"%2\"."},
    {61287, "Are you sure you wish to delete %1@%2?"},
    {61288, "Delete the following directories:\n%1\n%2"},
    {61289, "Could not start the %1 service"},
    {61290, "Could not stop the %1 service"},
    {61291, "Service"},
    {61292, "Description"},
    {61293, "Status"},
    {61294, "Stopped"},
    {61295, "Running"},
    {61296, "Start pending"},
    {61297, "Stop pending"},
    {61298, "Continue pending"},
    {61299, "Pause pending"},
    {61300, "Paused"},
    {61301, "Unknown"},
    {61302, "Starting the %1 service"},
    {61303, "Stopping the %1 service"},
    {61308, "Could not create synonym \"%1\"."},
    {61309, "The plugin for this item is not installed on %1."},
    {61310, "unknown"},
    {61311, "\"%1 already exists as a synonym for \"%2\"."},
    {61312, "The change you have made will not be recognised until you restart the %1 service.\n"
            "Do you wish to restart the service now?"},
    {61313, "Select Acccess Keys to change for \"%1@%2\"."},
    {61314, "\"%1\"is already included in a synonym mask for domain  \"%2\"."},
};

} // namespace

// Searches the table from the top and returns the first row with this number, so a second row with
// the same number further down would never be found. The pointer refers to static text: callers
// may keep it but must not free or change it.
const char* ConsoleString(unsigned id) {
    for (const StringRow& row : kStrings)
        if (row.id == id)
            return row.text;
    // An empty text rather than null lets PromptOf and the dialogs build a std::string from the
    // result without a check. An unknown number therefore shows up as a blank text, not as an
    // error.
    return "";
}

// Splits a command's string at its first line break. For 32777 the status is "Register a mail
// server and add it to the list" and the tip "Register new mail server". It does not check that
// the number belongs to a command: a message's number would be split in the same way.
CommandPrompt PromptOf(unsigned command) {
    std::string text = ConsoleString(command);
    size_t cut = text.find('\n');
    // No line break means status text only, as with 32844, whose tip stays empty. An unknown
    // command arrives here too, with an empty text, and gets two empty parts.
    if (cut == std::string::npos)
        return {text, {}};
    // The break itself belongs to neither part. Were it the last character, cut + 1 would equal
    // the length, for which substr returns an empty string rather than throwing. Further breaks
    // would stay in the tip.
    return {text.substr(0, cut), text.substr(cut + 1)};
}

std::string FormatInserts(const std::string& text, const std::string* first,
                          const std::string* second) {
    // The result is built apart from the text being scanned, so an insert is never scanned itself:
    // a first insert of "%2" comes out as "%2" and does not pull in the second.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The length check keeps a percent sign at the very end from looking past the text; it is
        // copied like an ordinary character, so "50%" stays "50%".
        if (text[i] == '%' && i + 1 < text.size()) {
            char next = text[i + 1];
            // Only the single character after the percent sign counts, so "%10" is the first
            // insert followed by "0". Numbers other than 1 and 2 select nothing.
            const std::string* insert = next == '1' ? first : next == '2' ? second : nullptr;
            // A null insert leaves its marker in the text: without a second insert, "%1@%2" gives
            // "bob@%2". An empty string is different, as it replaces the marker with nothing.
            if (insert != nullptr) {
                out += *insert;
                // Steps over the digit; the loop's own increment then moves past it. Without this
                // the "1" of "%1" would be copied after the insert.
                ++i;
                continue;
            }
            // A doubled percent sign yields one and is consumed as a pair, so "%%1" gives the
            // literal "%1" and not the first insert. This holds whether or not inserts were
            // passed.
            if (next == '%') {
                out += '%';
                ++i;
                continue;
            }
        }
        // Reached by ordinary characters and by a percent sign that starts nothing known. Only the
        // percent sign is copied here and the next character takes its own turn, so "%x" and "%3"
        // come out unchanged.
        out += text[i];
    }
    return out;
}

} // namespace helmdesk
