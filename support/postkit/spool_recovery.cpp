// The spool writer's crash recovery: what a killed writer left in a spool
// folder is published when whole, else removed.
#include "postkit_spool.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/disk_full.h"

namespace {

bool hasExtension(const std::string& name, const char* extension) {
    size_t n = std::strlen(extension);
    return name.size() > n && strcasecmp(name.c_str() + name.size() - n, extension) == 0;
}

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// True when the file's last size bytes are tail.
bool endsWith(int fd, const char* tail, size_t size) {
    char last[8];
    struct stat st {};
    return size <= sizeof last && ::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(size) &&
           ::pread(fd, last, size, st.st_size - static_cast<off_t>(size)) ==
               static_cast<ssize_t>(size) &&
           std::memcmp(last, tail, size) == 0;
}

// A message file that a crash cut short lacks its end-of-data line.
DWORD checkMessageFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ERROR_FILE_NOT_FOUND;
    bool whole = endsWith(fd, "\r\n.\r\n", 5);
    ::close(fd);
    return whole ? 0 : ERROR_HANDLE_EOF;
}

// A recipient file may be published only when it was written to the end: it
// ends with an empty line, its Message-ID names this file, it holds a
// recipient, and its message file exists and is whole. 0 or the reason's error.
DWORD checkRecipientFile(const std::string& directory, const std::string& base,
                         const char* heldExtension) {
    int fd = ::open((directory + "/" + base + heldExtension).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Win32FromErrno(errno);
    DWORD error = 0;
    MessageInfo message{};
    message.Size = MESSAGE_INFO_SIZE;
    RecipientInfo recipient{};
    recipient.Size = RECIPIENT_INFO_SIZE;
    if (!endsWith(fd, "\r\n\r\n", 4) || !RcpReadMessageInfo(fd, &message))
        error = ERROR_HANDLE_EOF;
    else if (std::strncmp(message.MessageId, base.c_str(), base.size()) != 0 ||
             (message.MessageId[base.size()] != '@' && message.MessageId[base.size()] != '\0'))
        error = ERROR_INVALID_DATA;
    else if (!RcpReadRecipientInfo(fd, &recipient) || recipient.Recipient[0] == '\0')
        error = ERROR_HANDLE_EOF;
    RcpFreeMessageInfo(&message);
    RcpFreeRecipientInfo(&recipient);
    ::close(fd);
    if (error == 0)
        error = checkMessageFile(directory + "/" + base + ".MSG");
    return error;
}

// The names (with extension) of a folder's files held under one of
// heldExtensions, and the base names of its message files.
void listFolder(const char* directory, std::initializer_list<const char*> heldExtensions,
                std::vector<std::string>* held, std::vector<std::string>* messages) {
    if (DIR* dir = ::opendir(directory)) {
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            bool isHeld = false;
            for (const char* extension : heldExtensions)
                isHeld = isHeld || hasExtension(name, extension);
            if (isHeld)
                held->push_back(name);
            else if (messages != nullptr && hasExtension(name, ".MSG"))
                messages->push_back(name.substr(0, name.size() - 4));
        }
        ::closedir(dir);
    }
}

std::string baseOf(const std::string& name) {
    return name.substr(0, name.size() - 4);
}

// Publishes the held recipient file "<base><heldExtension>" when whole; else
// (note told) removes it and its message file. Whether it was published.
bool recoverHeld(const std::string& folder, const std::string& base, const char* heldExtension,
                 SpoolRecoveryNote note, void* context, bool* changed) {
    std::string from = folder + "/" + base + heldExtension;
    std::string to = folder + "/" + base + ".RCP";
    DWORD error = checkRecipientFile(folder, base, heldExtension);
    if (error == 0) {
        if (SpoolPublishFile(from.c_str(), to.c_str())) {
            *changed = true;
            return true;
        }
        error = GetLastError();
    }
    if (note != nullptr)
        note(context, from.c_str(), error);
    // A whole message the folder had no room to rename was answered
    // for: it waits, whole, for the next recovery (whatever the want
    // of room: a rename never grows a file past its limit).
    if (ClassifyDiskError(error) != MV_DISK_OTHER)
        return false;
    ::unlink(from.c_str());
    // A message already published under this id keeps its file.
    if (!exists(to))
        ::unlink((folder + "/" + base + ".MSG").c_str());
    *changed = true;
    return false;
}

// Runs body under the folder's lock (writers hold it while they publish);
// FALSE with the last error set when the lock or the body's memory fails.
template <typename Body> BOOL underFolderLock(const char* directory, DWORD lockWaitMs, Body body) {
    if (directory == nullptr || lockWaitMs > 0x7FFFFFFFu) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HANDLE lock = nullptr;
    if (!LockDir(directory, static_cast<int>(lockWaitMs), &lock))
        return FALSE;
    BOOL done;
    try {
        done = body();
    } catch (...) {
        UnlockDir(directory, lock);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    UnlockDir(directory, lock);
    return done;
}

} // namespace

extern "C" BOOL SpoolRecoverFolder(const char* directory, DWORD lockWaitMs, SpoolRecoveryNote note,
                                   void* context) {
    return underFolderLock(directory, lockWaitMs, [&]() -> BOOL {
        std::string folder = directory;
        std::vector<std::string> held, messages;
        listFolder(directory, {".RCO"}, &held, &messages);
        bool published = false;
        for (const std::string& name : held) {
            bool changed = false;
            published = recoverHeld(folder, baseOf(name), ".RCO", note, context, &changed) ||
                        published;
        }
        // A writer killed before its recipient file leaves the message file
        // alone: nothing was acknowledged for it. One that changed within the
        // lock's wait may still have a writer.
        time_t oldest = std::time(nullptr) - static_cast<time_t>(lockWaitMs / 1000);
        for (const std::string& base : messages) {
            std::string path = folder + "/" + base + ".MSG";
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime < oldest &&
                !exists(folder + "/" + base + ".RCO") && !exists(folder + "/" + base + ".RCP") &&
                !exists(folder + "/" + base + SPOOL_OWN_HELD_EXTENSION) &&
                !exists(folder + "/" + base + SPOOL_OWN_NOTICE_EXTENSION))
                ::unlink(path.c_str());
        }
        if (published)
            SpoolSyncDirectory(directory);
        return TRUE;
    });
}

extern "C" BOOL SpoolRecoverOwnFiles(const char* directory, DWORD lockWaitMs,
                                     SpoolOwnFileRecorded recorded, SpoolRecoveryNote note,
                                     void* context) {
    return underFolderLock(directory, lockWaitMs, [&]() -> BOOL {
        std::string folder = directory;
        std::vector<std::string> held;
        listFolder(directory, {SPOOL_OWN_HELD_EXTENSION, SPOOL_OWN_NOTICE_EXTENSION}, &held,
                   nullptr);
        bool changed = false;
        for (const std::string& name : held) {
            std::string base = baseOf(name);
            const char* extension = name.c_str() + base.size();
            bool notice = hasExtension(name, SPOOL_OWN_NOTICE_EXTENSION);
            if (notice || (recorded != nullptr && recorded(context, base.c_str()))) {
                recoverHeld(folder, base, extension, note, context, &changed);
                continue;
            }
            // Made again by the program: the old one goes.
            ::unlink((folder + "/" + name).c_str());
            if (!exists(folder + "/" + base + ".RCP"))
                ::unlink((folder + "/" + base + ".MSG").c_str());
            changed = true;
        }
        return !changed || SpoolSyncDirectory(directory);
    });
}
