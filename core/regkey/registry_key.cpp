// CRegistryKey: one held registry key with typed value reads and writes.
#include "core/regkey/registry_key.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

// A value of up to 256 bytes takes one registry call; a longer one costs a second call and a heap
// buffer.
constexpr DWORD kFirstTry = 256;        // bytes of the first read of a value
constexpr DWORD kEnumNameChars = 512;   // longest name EnumSubKey and EnumValue read
constexpr DWORD kDeleteNameChars = 128; // longest subkey name DeleteAllSubKeys takes

// Lets a failing path set the error and return in one statement. The class sets the last error
// nowhere else, which is how success leaves it untouched.
BOOL failWith(LONG rc) {
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
}

// The strings of a multi-string: each ends with a NUL and a last NUL ends the
// list; an unended last string still counts, and empty strings inside are kept.
std::vector<std::string> splitMulti(const std::string& bytes) {
    std::vector<std::string> out;
    size_t pos = 0;
    // For the six bytes "a\0\0b\0\0" the rounds start at 0, 2, 3 and 5: they give "a", an empty
    // string and "b", then stop at the last NUL.
    while (pos < bytes.size()) {
        size_t nul = bytes.find('\0', pos);
        if (nul == std::string::npos) {
            out.push_back(bytes.substr(pos));
            break;
        }
        // Only a NUL in the very last byte closes the list; the same NUL further forward is an
        // empty string. Testing nul == pos alone would cut the list at its first empty string.
        if (nul == pos && pos == bytes.size() - 1)
            break; // the list's own NUL
        out.push_back(bytes.substr(pos, nul - pos));
        pos = nul + 1;
    }
    return out;
}

} // namespace

CRegistryKey::CRegistryKey() = default;

// The result of the close is lost here, so a caller who needs it calls Close first. An attached
// key is closed as well; Detach it beforehand to keep it open.
CRegistryKey::~CRegistryKey() {
    Close();
}

BOOL CRegistryKey::Create(HKEY parent, LPCSTR subKey, REGSAM access, BOOL* created) {
    // Overwriting a held handle would leak it, so the caller has to Close or Detach first.
    if (m_key != nullptr)
        return failWith(ERROR_OPEN_FAILED);
    // The handle goes into a local first, so a failed call leaves the object empty and ready for
    // another try.
    HKEY key = nullptr;
    DWORD disposition = 0;
    LONG rc = RegCreateKeyEx(parent, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                             &key, &disposition);
    if (rc != ERROR_SUCCESS)
        return failWith(rc);
    m_key = key;
    // A std::string cannot be built from a null pointer. The name is the path as given, relative
    // to parent, not a full path.
    m_name = subKey != nullptr ? subKey : "";
    if (created != nullptr)
        *created = disposition == REG_CREATED_NEW_KEY ? TRUE : FALSE;
    return TRUE;
}

BOOL CRegistryKey::Create(const CRegistryKey& parent, LPCSTR subKey, REGSAM access, BOOL* created) {
    return Create(parent.m_key, subKey, access, created);
}

BOOL CRegistryKey::Open(HKEY parent, LPCSTR subKey, REGSAM access) {
    if (m_key != nullptr)
        return failWith(ERROR_OPEN_FAILED);
    HKEY key = nullptr;
    LONG rc = RegOpenKeyEx(parent, subKey, 0, access, &key);
    if (rc != ERROR_SUCCESS)
        return failWith(rc);
    m_key = key;
    m_name = subKey != nullptr ? subKey : "";
    return TRUE;
}

BOOL CRegistryKey::Open(const CRegistryKey& parent, LPCSTR subKey, REGSAM access) {
    return Open(parent.m_key, subKey, access);
}

// Ownership passes to the object: from here on Close or the destructor closes the key.
BOOL CRegistryKey::Attach(HKEY key) {
    if (m_key != nullptr)
        return failWith(ERROR_OPEN_FAILED);
    m_key = key;
    m_name.clear();
    return TRUE;
}

// The handle is not returned, so a caller who still needs it must take it with GetKey beforehand.
BOOL CRegistryKey::Detach() {
    m_key = nullptr;
    m_name.clear();
    return TRUE;
}

// Closing an empty object succeeds, so repeated calls do no harm. Unlike Detach, this keeps
// m_name.
BOOL CRegistryKey::Close() {
    if (m_key == nullptr)
        return TRUE;
    HKEY key = m_key;
    // Cleared before the call, so that after a failed close the destructor does not try the same
    // handle again.
    m_key = nullptr; // forgotten either way
    LONG rc = RegCloseKey(key);
    return rc == ERROR_SUCCESS ? TRUE : failWith(rc);
}

// Reads into a stack buffer and falls back to the heap for larger values. The type is checked
// after each read that succeeds, and bytes is assigned only once the type fits, so a mismatch
// leaves it alone.
BOOL CRegistryKey::QueryRaw(LPCSTR name, DWORD wanted, std::string& bytes) {
    BYTE first[kFirstTry];
    DWORD type = 0, size = sizeof first;
    LONG rc = RegQueryValueEx(m_key, name, nullptr, &type, first, &size);
    if (rc == ERROR_SUCCESS) {
        if (type != wanted)
            return failWith(ERROR_INVALID_DATATYPE);
        bytes.assign(reinterpret_cast<const char*>(first), size);
        return TRUE;
    }
    if (rc != ERROR_MORE_DATA)
        return failWith(rc);
    // On ERROR_MORE_DATA the first call has put the full byte count into size, which is what gets
    // allocated.
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[size]);
    if (!buffer)
        return failWith(ERROR_NOT_ENOUGH_MEMORY);
    // If the value grew between the two reads, this one fails with ERROR_MORE_DATA and the caller
    // gets that error; there is no further try.
    rc = RegQueryValueEx(m_key, name, nullptr, &type, buffer.get(), &size);
    if (rc != ERROR_SUCCESS)
        return failWith(rc);
    if (type != wanted)
        return failWith(ERROR_INVALID_DATATYPE);
    try {
        bytes.assign(reinterpret_cast<const char*>(buffer.get()), size);
    } catch (const std::bad_alloc&) {
        return failWith(ERROR_NOT_ENOUGH_MEMORY);
    }
    return TRUE;
}

BOOL CRegistryKey::QueryStringValue(LPCSTR name, std::string& value) {
    std::string bytes;
    if (!QueryRaw(name, REG_SZ, bytes))
        return FALSE;
    // The text ends at its NUL; a value stored without one ends with its bytes.
    size_t nul = bytes.find('\0');
    if (nul != std::string::npos)
        bytes.resize(nul);
    value.swap(bytes);
    return TRUE;
}

BOOL CRegistryKey::QueryMultiStringValue(LPCSTR name, std::vector<std::string>& values) {
    std::string bytes;
    if (!QueryRaw(name, REG_MULTI_SZ, bytes))
        return FALSE;
    // Split before the caller's list is cleared, so a throw in here leaves that list as it was.
    std::vector<std::string> strings = splitMulti(bytes); // may throw std::bad_alloc
    values.clear();
    for (std::string& s : strings)
        values.push_back(std::move(s));
    return TRUE;
}

BOOL CRegistryKey::QueryDWORDValue(LPCSTR name, DWORD& value) {
    DWORD v = 0, type = 0, size = sizeof v;
    LONG rc = RegQueryValueEx(m_key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
    // More than four bytes cannot be a DWORD, so the size error is reported as a wrong type. A
    // four-byte REG_BINARY fits the buffer and is caught by the type check below instead.
    if (rc == ERROR_MORE_DATA)
        return failWith(ERROR_INVALID_DATATYPE);
    if (rc != ERROR_SUCCESS)
        return failWith(rc);
    if (type != REG_DWORD)
        return failWith(ERROR_INVALID_DATATYPE);
    value = v;
    return TRUE;
}

BOOL CRegistryKey::SetStringValue(LPCSTR name, const std::string& value) {
    // Up to the first NUL, as a C string; the stored text keeps its NUL.
    size_t length = std::strlen(value.c_str());
    LONG rc = RegSetValueEx(m_key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>(length + 1));
    return rc == ERROR_SUCCESS ? TRUE : failWith(rc);
}

BOOL CRegistryKey::SetDWORDValue(LPCSTR name, DWORD value) {
    LONG rc = RegSetValueEx(m_key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                            sizeof value);
    return rc == ERROR_SUCCESS ? TRUE : failWith(rc);
}

BOOL CRegistryKey::SetMultiStringValue(LPCSTR name, const std::vector<std::string>& values) {
    std::string bytes; // may throw std::bad_alloc
    for (const std::string& s : values) {
        bytes.append(s.c_str()); // each string up to its first NUL
        bytes += '\0';
    }
    // Ends the list. An empty vector is therefore stored as one NUL byte, which splitMulti reads
    // back as no strings.
    bytes += '\0';
    LONG rc =
        RegSetValueEx(m_key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                      static_cast<DWORD>(bytes.size()));
    return rc == ERROR_SUCCESS ? TRUE : failWith(rc);
}

BOOL CRegistryKey::DeleteValue(LPCSTR name) {
    LONG rc = RegDeleteValue(m_key, name);
    return rc == ERROR_SUCCESS ? TRUE : failWith(rc);
}

BOOL CRegistryKey::DeleteSubKey(LPCSTR subKey, BOOL recursive) {
    // RegDeleteKey refuses a key that still has subkeys, so they go first. If the walk fails
    // midway, what it has deleted stays deleted.
    if (recursive) {
        HKEY sub = nullptr;
        LONG rc = RegOpenKeyEx(m_key, subKey, 0, KEY_ALL_ACCESS, &sub);
        if (rc != ERROR_SUCCESS)
            return failWith(rc);
        DWORD err = DeleteAllSubKeys(sub);
        // Closed before the error is looked at, so neither outcome leaks the handle.
        RegCloseKey(sub);
        if (err != 0)
            return failWith(static_cast<LONG>(err));
    }
    LONG rc = RegDeleteKey(m_key, subKey);
    return rc == ERROR_SUCCESS ? TRUE : failWith(rc);
}

BOOL CRegistryKey::BeginEnum(DWORD& index) {
    index = 0;
    return TRUE;
}

BOOL CRegistryKey::EnumSubKey(DWORD& index, std::string& name) {
    char buffer[kEnumNameChars + 1];
    // Counts the NUL on the way in (513) and leaves it out on the way back, so assign takes
    // exactly the name.
    DWORD length = sizeof buffer;
    LONG rc = RegEnumKeyEx(m_key, index, buffer, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS)
        return failWith(rc);
    name.assign(buffer, length);
    // Advances only on success: after an error the index still points at the same entry, and
    // repeating the call meets it again.
    ++index;
    return TRUE;
}

BOOL CRegistryKey::EnumValue(DWORD& index, std::string& name, DWORD& type) {
    char buffer[kEnumNameChars + 1];
    DWORD length = sizeof buffer, found = 0;
    // The type goes through a local, so a failed step changes none of the caller's variables.
    LONG rc = RegEnumValue(m_key, index, buffer, &length, nullptr, &found, nullptr, nullptr);
    if (rc != ERROR_SUCCESS)
        return failWith(rc);
    name.assign(buffer, length);
    type = found;
    ++index;
    return TRUE;
}

DWORD DeleteAllSubKeys(HKEY key) {
    for (;;) {
        char name[kDeleteNameChars + 1];
        DWORD length = sizeof name;
        // Index 0 each time, because every round deletes the key it found and the rest move down;
        // a rising index would skip some. An error must end the walk, or the same key would come
        // up forever.
        LONG rc = RegEnumKeyEx(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS)
            return 0;
        if (rc != ERROR_SUCCESS)
            return static_cast<DWORD>(rc);
        HKEY sub = nullptr;
        rc = RegOpenKeyEx(key, name, 0, KEY_ALL_ACCESS, &sub);
        if (rc != ERROR_SUCCESS)
            return static_cast<DWORD>(rc);
        // Each level of the tree keeps one handle open and one name buffer on the stack until its
        // subtree is gone.
        DWORD err = DeleteAllSubKeys(sub);
        RegCloseKey(sub);
        if (err != 0)
            return err;
        rc = RegDeleteKey(key, name);
        if (rc != ERROR_SUCCESS)
            return static_cast<DWORD>(rc);
    }
}
