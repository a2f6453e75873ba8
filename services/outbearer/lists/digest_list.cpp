// The digest of a list as the list server drives it: entries appended for
// each distributed posting, the due check and the digest message.
#include "services/outbearer/lists/digest.h"

#include <ctime>
#include <unistd.h>

#include "basekit.h"
#include "postkit_spool.h"
#include "rosterhub.h"
#include "services/framework/service_config.h"
#include "services/outbearer/lists/lists.h"

namespace outbearer {

namespace {

std::string digestDirectory(ListContext* context) {
    return BuildListDirectory(context->Server, SpoolPaths.Lists, context->Domain.c_str(),
                              context->Name.c_str());
}

// Holds the directory's lock for its scope and gives it up in the destructor if it was got. Taking
// it can fail, so the owner must test held before touching the digest files.
struct Locked {
    Locked(const std::string& directory) : directory(directory) {
        held = LockDir(directory.c_str(), 3000, &lock);
    }
    ~Locked() {
        if (held)
            UnlockDir(directory.c_str(), lock);
    }
    std::string directory;
    HANDLE lock = nullptr;
    BOOL held = FALSE;
};

} // namespace

// Without this store the count would be lost with the context, which AppendToDigest frees after
// one posting, and the next posting would get the same number.
BOOL SaveDigestMessageNo(ListContext* context) {
    DWORD value = context->DigestMessageNo;
    return SetMailingListProperty(context->List, REG_DWORD, "DigestMessageNo", &value,
                                  sizeof value);
}

void AppendToDigest(ListContext* context, const std::string& posting) {
    ListContext* digest = LoadListContext(context->Server, (context->Name + "-digest").c_str(),
                                          context->DomainArgument.c_str());
    if (digest == nullptr)
        return;
    std::string directory = digestDirectory(digest);
    if (CreateDirectoryPath(directory.c_str())) {
        // The walk of the digest list's directory may not meet a half entry.
        Locked lock(directory);
        // The count moves on after a complete entry: with 4 stored, this posting becomes entry 5,
        // and if the append fails, 5 goes to the next posting.
        DWORD number = digest->DigestMessageNo + 1;
        if (lock.held && AppendDigestEntry(directory, number, posting, std::time(nullptr))) {
            digest->DigestMessageNo = number;
            SaveDigestMessageNo(digest);
        }
    }
    FreeListContext(digest);
}

bool IsDigestDue(ListContext* context) {
    return IsDigestDueAt(digestDirectory(context), context->DigestFrequency,
                         context->MaxMessageSize, std::time(nullptr));
}

// The context must be the digest list's own, since its directory is the one read and emptied. No
// lock is taken here, so the caller has to hold it: an entry appended between the copy and the
// reset would be removed unsent.
void CreateDigestMessage(ListContext* context) {
    std::string directory = digestDirectory(context);
    time_t now = std::time(nullptr);
    HANDLE temp = OpenTempFile("DIG");
    if (temp == INVALID_HANDLE_VALUE)
        return;
    int fd = BK_FD_FROM_HANDLE(temp);
    bool empty = true;
    bool ok = WriteDigestBody(directory, context->DigestContents != 0, fd, &empty);
    // An empty digest sends nothing but leaves ok true, so the reset below still starts a new
    // period.
    if (ok && !empty) {
        std::string to = MakeListAddress(context);
        std::string from = MakeRequestAddress(context);
        std::optional<time_t> start = ReadDigestStart(directory);
        std::string subject =
            start ? DigestSubjectText(context->DigestSubject, *start) : std::string("Digest");
        char* written = nullptr;
        NewMailMessageInfo info{};
        info.Size = NEW_MAIL_MESSAGE_INFO_SIZE;
        info.Flags = NoRecipientFile | StuffedOutput | BodyFileStuffed;
        info.Directory = directory.c_str();
        // Written under a name the walk ignores, then published whole.
        info.MessageExtension = ".TMP";
        info.To = to.c_str();
        info.From = from.c_str();
        info.Subject = subject.c_str();
        info.BodyFile = fd;
        info.MessageFilePath = &written;
        // Writing the body left the file position at its end, so it is rewound before the message
        // is made from it.
        ok = ::lseek(fd, 0, SEEK_SET) == 0 && CreateNewMailMessage(&info);
        if (ok) {
            std::string path = written;
            // Cuts the four characters of ".TMP": "x1.TMP" is published as "x1.MSF".
            std::string published = path.substr(0, path.size() - 4) + ".MSF";
            ok = SpoolPublishFile(path.c_str(), published.c_str()) &&
                 SpoolSyncDirectory(directory.c_str());
            if (!ok)
                ::unlink(path.c_str());
        }
        if (written != nullptr)
            LocalFree(written);
    }
    ::close(fd);
    if (!ok)
        return; // both digest files stay for the next pass
    // When a message was made, it is published and its directory synced by now, so a crash before
    // the reset sends the digest a second time rather than losing it. Numbering then begins again
    // at 1.
    ResetDigestFiles(directory, now);
    context->DigestMessageNo = 0;
    SaveDigestMessageNo(context);
}

} // namespace outbearer
