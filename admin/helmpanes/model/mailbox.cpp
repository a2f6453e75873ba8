// The open mailbox of a property sheet and its values.
#include "admin/helmpanes/model/mailbox.h"

#include <cstring>

#include "basekit.h"

namespace helmpanes {

// Reads server switches and wraps one mailbox handle for typed access to its values. The
// constructor resolves the domain and builds the display address; open then fetches the handle and
// the plugin's data, which pluginName relies on. Texts and lists share readRaw, which sizes the
// buffer, checks the type and adds closing zeros, while numbers are read directly. Unlike the
// plain server reads, where a failure looks like 0, the record's reads report success apart from
// the value.
DWORD ReadServerDword(ServerHandle* server, const char* name) {
    DWORD value = 0, size = sizeof value, type = 0;
    if (!GetMailServerProperty(server, nullptr, name, &value, &size, &type))
        return 0;
    return value;
}

ServerSwitches ReadServerSwitches(ServerHandle* server) {
    ServerSwitches switches;
    // A switch that cannot be read counts as off, and an unreadable version as 0.
    switches.formatVersion = ReadServerDword(server, "RegistryFormatVersion");
    switches.quotasEnabled = ReadServerDword(server, "QuotasEnabled") != 0;
    switches.expiryEnabled = ReadServerDword(server, "ExpiryEnabled") != 0;
    return switches;
}

std::string MailboxAddress(const std::string& name, const std::string& domain) {
    // Twice the length leaves room for an escape before each character, and the rest for quotes
    // and the closing zero; a name of 5 characters gets 21 bytes.
    std::vector<char> quoted(name.size() * 2 + 11, '\0');
    if (QuoteLocalPart(name.c_str(), quoted.data(), static_cast<DWORD>(quoted.size())) == nullptr)
        return name + "@" + domain;
    return std::string(quoted.data()) + "@" + domain;
}

MailboxRecord::MailboxRecord(ServerHandle* server, const char* domain, const char* name)
    : server_(server), name_(name != nullptr ? name : "") {
    if (domain != nullptr && *domain != '\0') {
        domain_ = domain;
    } else {
        char defaultName[258] = {};
        if (GetDefaultDomainName(server, defaultName, 257))
            domain_ = defaultName;
    }
    // Must follow the choice of the domain above. If the default name could not be read, the
    // address ends in a bare "@".
    address_ = MailboxAddress(name_, domain_);
}

MailboxRecord::~MailboxRecord() {
    if (mailbox_ != nullptr)
        CloseMailbox(mailbox_);
}

bool MailboxRecord::open(bool* pluginFailed) {
    *pluginFailed = false;
    mailbox_ = OpenMailbox(server_, name_.c_str(), domain_.c_str());
    if (mailbox_ == nullptr)
        return false;
    plugin_ = {};
    plugin_.Size = MAILBOX_PLUGIN_INFO_SIZE;
    // The mailbox stays open when this fails, and the destructor closes it; pluginFailed tells
    // this case from a mailbox that did not open.
    if (!GetMailboxPluginInfo(mailbox_, &plugin_)) {
        *pluginFailed = true;
        return false;
    }
    return true;
}

// plugin_ keeps what open stored, since only the handle is replaced. A failure leaves mailbox_
// null.
bool MailboxRecord::reopen() {
    if (mailbox_ != nullptr)
        CloseMailbox(mailbox_);
    mailbox_ = OpenMailbox(server_, name_.c_str(), domain_.c_str());
    return mailbox_ != nullptr;
}

std::string MailboxRecord::pluginName() const {
    char text[129] = {};
    // A name too long for the buffer is not an error: what was stored is returned, and the last
    // byte, which is not offered to the call, stays zero.
    if (!GetMailboxPluginString(plugin_.Module, plugin_.NameStringId, text, sizeof text - 1) &&
        GetLastError() != ERROR_MORE_DATA)
        return "";
    return text;
}

bool MailboxRecord::readRaw(const char* name, DWORD wanted, std::vector<char>* data) const {
    data->assign(512, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        DWORD size = static_cast<DWORD>(data->size()), type = 0;
        if (GetMailboxProperty(mailbox_, name, data->data(), &size, &type)) {
            // Type 0 marks a value that is not stored, so it passes whatever type was wanted.
            if (type != wanted && type != 0) {
                data->assign(1, '\0');
                SetLastError(ERROR_INVALID_DATATYPE);
                return false;
            }
            // The whole buffer was offered, so the data may fill it without an end. The first zero
            // closes an unfinished item and the second closes the list, which the loop in
            // readMulti depends on.
            data->push_back('\0');
            data->push_back('\0');
            return true;
        }
        if (GetLastError() != ERROR_MORE_DATA)
            break;
        data->assign(size + 10, '\0');
    }
    // Saved so that resetting the buffer cannot change the error the caller sees.
    DWORD error = GetLastError();
    data->assign(2, '\0');
    SetLastError(error);
    return false;
}

bool MailboxRecord::readString(const char* name, std::string* text) const {
    std::vector<char> data;
    // On failure readRaw still leaves at least one zero byte, so the text becomes empty and never
    // keeps its old content.
    bool ok = readRaw(name, REG_SZ, &data);
    *text = data.data();
    return ok;
}

bool MailboxRecord::readDword(const char* name, DWORD* value) const {
    DWORD data = 0, size = sizeof data, type = 0;
    *value = 0;
    if (!GetMailboxProperty(mailbox_, name, &data, &size, &type))
        return false;
    if (type != REG_DWORD && type != 0)
        return (SetLastError(ERROR_INVALID_DATATYPE), false);
    // A value not stored answers its table default (or 0) with type 0.
    *value = data;
    return true;
}

bool MailboxRecord::readMulti(const char* name, std::vector<std::string>* items) const {
    std::vector<char> data;
    items->clear();
    bool ok = readRaw(name, REG_MULTI_SZ, &data);
    for (const char* item = data.data(); *item != '\0'; item += std::strlen(item) + 1)
        items->emplace_back(item);
    return ok;
}

bool MailboxRecord::writeString(const char* name, const std::string& text) const {
    return SetMailboxProperty(mailbox_, REG_SZ, name, text.c_str(),
                              static_cast<DWORD>(text.size() + 1)) != FALSE;
}

bool MailboxRecord::writeDword(const char* name, DWORD value) const {
    return SetMailboxProperty(mailbox_, REG_DWORD, name, &value, sizeof value) != FALSE;
}

bool MailboxRecord::writeMulti(const char* name, const std::vector<std::string>& items) const {
    std::string data;
    for (const std::string& item : items)
        if (!item.empty())
            data += item + '\0';
    data += '\0';
    return SetMailboxProperty(mailbox_, REG_MULTI_SZ, name, data.data(),
                              GetMultiStringLength(data.data()) + 1) != FALSE;
}

bool MailboxRecord::setPassword(const std::string& password) const {
    return SetMailboxPassword(mailbox_, password.c_str()) != FALSE;
}

} // namespace helmpanes
