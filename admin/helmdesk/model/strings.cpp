// The console's string table and insert formatting.
#include "admin/helmdesk/model/strings.h"

#include <iterator>

namespace helmdesk {

namespace {

struct StringRow {
    unsigned id;
    const char* text;
};

const StringRow kStrings[] = {
    {57344, "helmdesk"},
    {59228, "The server cannot be configured by this version of the configuration console.\n"
            "Please use a more recent version."},
    {59242, "\nError: %1\n%2\n"},
    {61204, "Entire Network"},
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
    {61273, "New"},
    {61274, "Could not initialise mailing list manager."},
    {61275, "Could not initialise mailing list manager due to API version mismatch.\n\n"
            "Expected %1, found %2."},
    {61311, "\"%1 already exists as a synonym for \"%2\"."},
    {61314, "\"%1\"is already included in a synonym mask for domain  \"%2\"."},
};

} // namespace

const char* ConsoleString(unsigned id) {
    for (const StringRow& row : kStrings)
        if (row.id == id)
            return row.text;
    return "";
}

std::string FormatInserts(const std::string& text, const std::string* first,
                          const std::string* second) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size()) {
            char next = text[i + 1];
            const std::string* insert = next == '1' ? first : next == '2' ? second : nullptr;
            if (insert != nullptr) {
                out += *insert;
                ++i;
                continue;
            }
            if (next == '%') {
                out += '%';
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

} // namespace helmdesk
