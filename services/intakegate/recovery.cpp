// Start-up recovery of recipient files that an earlier run left unpublished.
#include "services/intakegate/intakegate.h"
#include "services/intakegate/messages.h"

#include "basekit.h"
#include "postkit_spool.h"
#include "services/framework/service_config.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace intakegate {

namespace {

// How long recovery waits for the queue's lock; a writer holds it no longer,
// so an empty message file older than this has no writer left.
constexpr int kLockWaitMs = 30000;

bool hasExtension(const std::string& name, const char* extension) {
    size_t n = std::strlen(extension);
    return name.size() > n && strcasecmp(name.c_str() + name.size() - n, extension) == 0;
}

bool endsWithEmptyLine(int fd) {
    char tail[4];
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < 4)
        return false;
    if (pread(fd, tail, 4, st.st_size - 4) != 4)
        return false;
    return std::memcmp(tail, "\r\n\r\n", 4) == 0;
}

// A message file that a crash cut short lacks its end-of-data line.
DWORD checkMessageFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ERROR_FILE_NOT_FOUND;
    char tail[5];
    struct stat st {};
    bool whole = fstat(fd, &st) == 0 && st.st_size >= 5 &&
                 pread(fd, tail, 5, st.st_size - 5) == 5 && std::memcmp(tail, "\r\n.\r\n", 5) == 0;
    close(fd);
    return whole ? 0 : ERROR_HANDLE_EOF;
}

// A recipient file may be published only when it was written to the end: it
// ends with an empty line, its Message-ID names this file, it holds a
// recipient, and its message file exists and is whole. Answers 0 or the reason's error.
DWORD checkRecipientFile(const std::string& directory, const std::string& name) {
    std::string base = name.substr(0, name.size() - 4);
    std::string path = directory + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Win32FromErrno(errno);
    DWORD error = 0;
    MessageInfo message{};
    message.Size = MESSAGE_INFO_SIZE;
    RecipientInfo recipient{};
    recipient.Size = RECIPIENT_INFO_SIZE;
    if (!endsWithEmptyLine(fd) || !RcpReadMessageInfo(fd, &message))
        error = ERROR_HANDLE_EOF;
    else if (std::strncmp(message.MessageId, base.c_str(), base.size()) != 0 ||
             (message.MessageId[base.size()] != '@' && message.MessageId[base.size()] != '\0'))
        error = ERROR_INVALID_DATA;
    else if (!RcpReadRecipientInfo(fd, &recipient) || recipient.Recipient[0] == '\0')
        error = ERROR_HANDLE_EOF;
    RcpFreeMessageInfo(&message);
    RcpFreeRecipientInfo(&recipient);
    close(fd);
    if (error == 0)
        error = checkMessageFile(directory + "/" + base + ".MSG");
    return error;
}

} // namespace

void RecoverQueueFiles(ServerHandle* server) {
    static std::once_flag once;
    std::call_once(once, [server] {
        char name[256] = {};
        GetStringProperty(server, kServiceName, "MailQueueDir", name, sizeof name);
        std::string directory = SpoolPaths.Root;
        while (!directory.empty() && directory.back() == '/')
            directory.pop_back();
        directory += "/";
        directory += name;
        while (!directory.empty() && directory.back() == '/')
            directory.pop_back();

        // Writers hold the queue's lock while a recipient file may be unfinished.
        HANDLE lock = nullptr;
        if (!LockDir(directory.c_str(), kLockWaitMs, &lock)) {
            std::string code = std::to_string(static_cast<long>(GetLastError()));
            LogServiceError(server, kMsgLockDirectoryFailed, directory.c_str(), code.c_str());
            return;
        }
        std::vector<std::string> names, messages;
        if (DIR* folder = opendir(directory.c_str())) {
            while (dirent* entry = readdir(folder)) {
                if (hasExtension(entry->d_name, ".RCO"))
                    names.emplace_back(entry->d_name);
                else if (hasExtension(entry->d_name, ".MSG"))
                    messages.emplace_back(entry->d_name);
            }
            closedir(folder);
        }
        bool published = false;
        for (const std::string& file : names) {
            std::string base = file.substr(0, file.size() - 4);
            std::string from = directory + "/" + file;
            DWORD error = checkRecipientFile(directory, file);
            if (error == 0) {
                if (SpoolPublishFile(from.c_str(), (directory + "/" + base + ".RCP").c_str())) {
                    published = true;
                    continue;
                }
                error = GetLastError();
            }
            std::string code = std::to_string(static_cast<long>(error));
            LogServiceError(server, kMsgRecipientFileUnreadable, from.c_str(), code.c_str());
            unlink(from.c_str());
            // A message already published under this id keeps its file.
            if (access((directory + "/" + base + ".RCP").c_str(), F_OK) != 0)
                unlink((directory + "/" + base + ".MSG").c_str());
        }
        // A kill between creating a message file and writing it leaves it
        // empty and without recipient file: nothing was acknowledged, so it goes.
        time_t oldest = time(nullptr) - kLockWaitMs / 1000;
        for (const std::string& file : messages) {
            std::string path = directory + "/" + file;
            std::string base = path.substr(0, path.size() - 4);
            struct stat st {};
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
                st.st_mtime < oldest && access((base + ".RCO").c_str(), F_OK) != 0 &&
                access((base + ".RCP").c_str(), F_OK) != 0)
                unlink(path.c_str());
        }
        if (published)
            SpoolSyncDirectory(directory.c_str());
        UnlockDir(directory.c_str(), lock);
    });
}

} // namespace intakegate
