// The steps the console tools share: server, managers, property values, exit status.
#include "tools/console/tool_base.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "basekit.h"
#include "platform/ascii.h"
#include "platform/boundary.h"
#include "platform/disk_full.h"
#include "platform/error_text.h"
#include "platform/registry.h"
#include "platform/root.h"

namespace mvtools {

namespace {

// Both text types come out at no more than 32,767 bytes: encodeValue keeps 32,766 characters and
// one NUL for REG_SZ, or 32,765 characters and two NULs for REG_MULTI_SZ.
constexpr size_t kMaxText = 32766; // characters of a REG_SZ value from the command line

constexpr const char* kNoProductKey =
    "its configuration has no Software\\Tellane\\Mervane key (no service was ever installed "
    "there)";

} // namespace

const char* programName(int argc, char** argv, const char* fallback) {
    return argc > 0 && argv[0] != nullptr ? argv[0] : fallback;
}

void explainNoServer(const char* tool, const std::string& why) {
    MvExplainNoServer(tool, why.c_str());
}

bool localInstallation(const char* tool, DWORD* error_r) {
    if (*MvGetRoot() == '\0') {
        std::fprintf(stderr, "%s: no root folder: set MERVANE_ROOT to an installation's root\n",
                     tool);
        *error_r = ERROR_PATH_NOT_FOUND;
        return false;
    }
    // Tested before the missing-installation check, so a root that may not be read is reported as
    // ERROR_ACCESS_DENIED and not as a service that does not exist.
    if (MvInstallationDenied()) {
        std::fprintf(stderr, "%s: the mail server in %s: permission denied\n", tool, MvGetRoot());
        *error_r = ERROR_ACCESS_DENIED;
        return false;
    }
    const char* why = MvMissingInstallation();
    // A hive without the product key holds no server either (one that a
    // write to a fresh root made).
    mv::RegKey product;
    // The registry is opened only once the root is known to hold an installation, since opening
    // the hive of a missing root would create it. Only ERROR_FILE_NOT_FOUND counts as no server
    // here; any other failure leaves why null, and OpenMailServer then reports its own error.
    if (why == nullptr && RegOpenKeyEx(HKEY_LOCAL_MACHINE, MV_PRODUCT_KEY, 0, KEY_READ,
                                       product.out()) == ERROR_FILE_NOT_FOUND)
        why = kNoProductKey;
    if (why == nullptr)
        return true;
    explainNoServer(tool, why);
    *error_r = ERROR_SERVICE_DOES_NOT_EXIST;
    return false;
}

ServerHandle* openServer(const MessageSink& out, const std::string& machine, unsigned failed,
                         unsigned connected, DWORD* error_r) {
    const char* shown = machine.empty() ? "this machine" : machine.c_str();
    // glibc's name for the program without its directory, so stderr lines start with the bare tool
    // name, unlike programName's text.
    const char* tool = program_invocation_short_name;
    if (machine.empty() && !localInstallation(tool, error_r)) {
        out.showError(failed, shown, *error_r);
        return nullptr;
    }
    ServerHandle* server = OpenMailServer(machine.empty() ? nullptr : machine.c_str());
    if (server == nullptr) {
        *error_r = GetLastError();
        if (machine.empty() && *error_r == ERROR_SERVICE_DOES_NOT_EXIST)
            explainNoServer(tool, kNoProductKey);
        out.showError(failed, shown, *error_r);
        return nullptr;
    }
    if (!machine.empty())
        out.show(connected, machine.c_str());
    return server;
}

bool startManager(const MessageSink& out, BOOL (*init)(ManagerInitBlock*), void (*term)(),
                  unsigned failed, unsigned otherVersion, const std::string& machine,
                  ManagerInitBlock& block_r, DWORD* error_r) {
    // Every field is set again before init, so nothing left in the caller's block from an earlier
    // start reaches it.
    block_r = {MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
    if (!init(&block_r)) {
        *error_r = GetLastError();
        out.showError(failed, machine.c_str(), *error_r);
        return false;
    }
    // The versions must be equal, so a newer manager is refused too. Since init has succeeded by
    // now, term has to run before returning; after false the caller has no manager to stop.
    if (block_r.Version != MANAGER_INTERFACE_VERSION) {
        out.show(otherVersion);
        *error_r = ERROR_REVISION_MISMATCH;
        term();
        return false;
    }
    return true;
}

const PropertyRule* findRule(const PropertyRule* rules, const std::string& name) {
    // The table ends at a row whose Name is null; a null table has no rows. The first match wins.
    for (const PropertyRule* r = rules; r != nullptr && r->Name != nullptr; ++r)
        if (mv::ascii::equalsNoCase(name, r->Name))
            return r;
    return nullptr;
}

namespace {

bool readNumber(const std::string& text, NumberRule rule, DWORD& number) {
    // This rule accepts any text. A minus sign is read as well and wraps: "-1" becomes 4294967295.
    if (rule == NumberRule::LeadingDigits) {
        number = static_cast<DWORD>(std::strtol(text.c_str(), nullptr, 10));
        return true;
    }
    // Ten characters are enough for 4294967295 and keep the 64-bit sum below from overflowing.
    // Leading zeros count, so an eleven-character "00000000001" is refused.
    if (text.empty() || text.size() > 10)
        return false;
    unsigned long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 0xFFFFFFFFull)
        return false;
    number = static_cast<DWORD>(value);
    return true;
}

} // namespace

bool encodeValue(DWORD type, const std::string& value, NumberRule rule, std::string& data_r) {
    switch (type) {
    case REG_SZ:
        data_r = value.substr(0, kMaxText);
        data_r += '\0';
        return true;
    case REG_DWORD: {
        DWORD number = 0;
        if (!readNumber(value, rule, number))
            return false;
        // The number is stored in the machine's own byte order, which showProperty reads back the
        // same way.
        data_r.assign(reinterpret_cast<const char*>(&number), sizeof number);
        return true;
    }
    case REG_MULTI_SZ:
        // One character less than REG_SZ leaves room for the second NUL, which ends the list: "ab"
        // becomes a, b, NUL, NUL.
        data_r = value.substr(0, kMaxText - 1);
        data_r.append(2, '\0');
        return true;
    default:
        return false;
    }
}

void showProperty(const MessageSink& out, const PropertyTexts& texts, const std::string& name,
                  std::vector<char>& buffer, DWORD size, DWORD type) {
    const char* property = name.c_str();
    // Stops the string reads below inside the buffer even if the value has no NUL. The last byte
    // is lost for every type, so the buffer must be larger than the value: at least five bytes for
    // a REG_DWORD.
    buffer.back() = '\0';
    switch (type) {
    case 0:
        out.show(texts.notSet, property);
        break;
    case REG_SZ:
        out.show(texts.value, property, buffer.data());
        break;
    case REG_DWORD: {
        DWORD number = 0;
        std::memcpy(&number, buffer.data(), sizeof number);
        out.show(texts.value, property, std::to_string(number).c_str());
        break;
    }
    case REG_MULTI_SZ: {
        // Keeps the walk off the last byte when size reaches or exceeds the buffer's length.
        size_t end = size < buffer.size() ? size : buffer.size() - 1;
        // An empty string ends the list early. For "a", NUL, "b", NUL, NUL, at goes 0, 2, 4 and
        // stops there, having shown two values; an empty list shows nothing.
        for (size_t at = 0; at < end && buffer[at] != '\0';) {
            const char* item = buffer.data() + at;
            out.show(texts.value, property, item);
            at += std::strlen(item) + 1;
        }
        break;
    }
    default:
        out.show(texts.unknownType, property);
        break;
    }
}

bool splitAddress(const std::string& text, std::string& local_r, std::string& domain_r) {
    if (text.empty())
        return true;
    AddressRecord* list = ParseAddressList(text.c_str());
    if (list == nullptr || list->LocalPart == nullptr) {
        FreeAddressList(list);
        return false;
    }
    // Both parts are copied into the caller's strings before the list that owns them is freed.
    local_r = list->LocalPart;
    domain_r = list->Domain != nullptr ? list->Domain : "";
    FreeAddressList(list);
    return true;
}

bool readPluginId(const std::string& text, long& id_r) {
    // strtol would skip leading blanks and take a sign; asking for a digit first refuses " 3",
    // "+3" and "-3". Text after the digits is ignored, so "3x" gives 3.
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    // A number too large for long comes back as LONG_MAX, which the range check refuses.
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < 0 || value > kMaxPluginId)
        return false;
    id_r = value;
    return true;
}

// Success prints nothing, nor does a code up to 255 that has no words and is not a disk-full
// error. The message never changes the status returned.
int exitStatus(const char* tool, DWORD code) {
    // The numbered texts go to standard output: a full disk must be told
    // where errors are looked for too, in the words the other tools use.
    if (ClassifyDiskError(code) != MV_DISK_OTHER)
        std::fprintf(stderr, "%s: the disk is full (error %lu)\n", tool,
                     static_cast<unsigned long>(code));
    else if (const char* words = MvErrorText(code); words != nullptr && code != 0)
        std::fprintf(stderr, "%s: error %lu: %s\n", tool, static_cast<unsigned long>(code), words);
    else if (code > 255)
        std::fprintf(stderr, "%s: error %lu (0x%08lX)\n", tool, static_cast<unsigned long>(code),
                     static_cast<unsigned long>(code));
    return MvExitStatus(code);
}

} // namespace mvtools
