/*
 * registry_key.h - CRegistryKey, a registry key held by an object on the stack.
 *
 * The configuration console and the store and list plug-ins make one object
 * for each registry access and let it close its key when it goes. C++ only
 * (the class is linked in from the static library mvregkey).
 *
 * Errors: every method answers TRUE on success and FALSE on failure with the
 * Win32 error in the thread's last-error code; success leaves that code as it
 * was. ERROR_OPEN_FAILED (110) means the object already holds a key;
 * ERROR_INVALID_DATATYPE (1804) a value of another type than asked. Building
 * a multi-string can throw std::bad_alloc.
 *
 * Threads: an object belongs to one thread at a time.
 */
#ifndef MERVANE_CORE_REGKEY_REGISTRY_KEY_H
#define MERVANE_CORE_REGKEY_REGISTRY_KEY_H

#include <string>
#include <vector>

#include "platform/registry.h"

class CRegistryKey {
  public:
    CRegistryKey();
    virtual ~CRegistryKey();
    CRegistryKey(const CRegistryKey&) = delete;
    CRegistryKey& operator=(const CRegistryKey&) = delete;

    // Creates or opens subKey below parent and holds it; *created (when given)
    // tells whether it is new.
    BOOL Create(HKEY parent, LPCSTR subKey, REGSAM access, BOOL* created = nullptr);
    BOOL Create(const CRegistryKey& parent, LPCSTR subKey, REGSAM access, BOOL* created = nullptr);
    // Opens an existing subKey and holds it.
    BOOL Open(HKEY parent, LPCSTR subKey, REGSAM access);
    BOOL Open(const CRegistryKey& parent, LPCSTR subKey, REGSAM access);
    // Takes over an open key (the name becomes empty).
    BOOL Attach(HKEY key);
    // Forgets the key without closing it (the name becomes empty).
    BOOL Detach();
    BOOL Close();

    BOOL QueryStringValue(LPCSTR name, std::string& value);
    BOOL QueryMultiStringValue(LPCSTR name, std::vector<std::string>& values);
    BOOL QueryDWORDValue(LPCSTR name, DWORD& value);
    BOOL SetStringValue(LPCSTR name, const std::string& value);
    BOOL SetDWORDValue(LPCSTR name, DWORD value);
    BOOL SetMultiStringValue(LPCSTR name, const std::vector<std::string>& values);
    BOOL DeleteValue(LPCSTR name);
    // Deletes a subkey; with recursive, everything below it first.
    BOOL DeleteSubKey(LPCSTR subKey, BOOL recursive);

    // Enumeration: BeginEnum sets the index to 0; each successful step advances
    // it; ERROR_NO_MORE_ITEMS after the last.
    BOOL BeginEnum(DWORD& index);
    BOOL EnumSubKey(DWORD& index, std::string& name);
    BOOL EnumValue(DWORD& index, std::string& name, DWORD& type);

    HKEY GetKey() const { return m_key; }
    const std::string& GetName() const { return m_name; }

  private:
    // Reads a value of the given type through a 256-byte first try.
    BOOL QueryRaw(LPCSTR name, DWORD wanted, std::string& bytes);

    std::string m_name; // the subkey path last opened or created
    HKEY m_key = nullptr;
};

// Deletes every subkey below an open key, depth first, always taking the first
// remaining one (names up to 128 characters); 0 or the first Win32 error.
DWORD DeleteAllSubKeys(HKEY key);

#endif
