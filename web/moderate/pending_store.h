/*
 * pending_store.h - the postings the delivery agent holds for a moderated
 * list (its ListDir + "/pending", one ".MSF" message file each, CRLF lines,
 * dot-stuffed, ended by a "." line), read and decided here.
 *
 * A posting is never written in place, so each folder's last listing is kept
 * (by name and inode, process-wide) and the next one reads only the postings
 * that are new or were replaced since; when none are, it is the kept listing
 * itself (ListPendingShared), not a copy.
 *
 * A posting's key is its file name, accepted only as one safe name
 * component ending ".MSF" (any case) that is a regular file directly in the
 * pending folder (never through a link). Listing is in file-name order.
 *
 * Decisions, each synced before it is reported done, each first recording
 * the posting's name in "pending/decided" (RecordListDecision, postkit_spool.h)
 * so the list server, repeating a delivery a kill cut short, never holds a
 * decided posting again:
 *   Accept   one no-replace rename into ListDirectory (the list server sends
 *            it at its next pass); both folders synced.
 *   Discard  unlink; the folder synced.
 *   Reject   under the pending folder's LockDir (the delivery agent's lock):
 *            1. the notice is staged in "pending/reject" (CreateNewMailMessage:
 *               "<id>.MSG" and "<id>.RCP");
 *            2. the posting is claimed: renamed, without replacing, to
 *               "reject/<id>.MSF";
 *            3. the notice is published into incoming, message file first;
 *            4. the claim is dropped.
 *            With no one to tell (an empty notice To), the posting goes as a
 *            discarded one and no notice is made.
 *            Every listing first does the same under the lock: a claim it
 *            finds is finished (3, 4), a staged notice without claim is
 *            removed. A kill at any moment so leaves the posting pending or
 *            decided, with at most one notice.
 *
 * Header reading stops after kMaxHeader bytes, so a file without a blank
 * line cannot make a request read the whole of it.
 *
 * Any thread; the kept listings are shared under a lock.
 */
#ifndef MERVANE_WEB_MODERATE_PENDING_STORE_H
#define MERVANE_WEB_MODERATE_PENDING_STORE_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"

namespace moderate {

constexpr size_t kMaxHeader = 64 * 1024;

// The folder of staged notices and claims, inside the pending folder.
constexpr char kRejectFolder[] = "reject";

// One listed posting; texts as read (escaped where they are written).
struct PendingMessage {
    std::string FileName, From, Subject, Date, Size;
};
using PendingList = std::vector<PendingMessage>;

// Lines of a message file's text, CR before LF dropped; the position can be
// taken back.
class LineSource {
  public:
    explicit LineSource(std::string_view text) : text_(text) {}
    bool readLine(std::string& line);
    size_t tell() const { return pos_; }
    void seek(size_t pos) { pos_ = pos; }

  private:
    std::string_view text_;
    size_t pos_ = 0;
};

// The next header field, unfolded (pieces joined with nothing between);
// false at the header's end.
bool ReadHeaderField(LineSource& source, std::string& name, std::string& value);

// One safe component ending ".MSF" in any case.
bool IsPendingName(std::string_view name);

// Opens a posting for reading; -1 with the last error (ERROR_INVALID_NAME
// for a name IsPendingName refuses or a file that is no regular file).
int OpenPending(const std::string& pendingDirectory, const std::string& name);
// Up to limit bytes of the open file from its start (SIZE_MAX: all of it);
// false with the last error.
bool ReadPending(int fd, size_t limit, std::string& text);

// Finishes and clears the Reject steps a crash left (under the lock), then
// lists the postings in name order.
std::shared_ptr<const PendingList> ListPendingShared(const std::string& pendingDirectory,
                                                     const std::string& incomingFolder);
// The same, copied.
std::vector<PendingMessage> ListPending(const std::string& pendingDirectory,
                                        const std::string& incomingFolder);

// 0 or the Win32 error; ERROR_INVALID_NAME for a refused name, where
// nothing is touched.
// spoolFolder (MailSpoolDir) lets the record of decisions drop the names
// whose held message is gone; "" keeps them all.
DWORD AcceptPending(const std::string& pendingDirectory, const std::string& listDirectory,
                    const std::string& name, const std::string& spoolFolder = "");
DWORD DiscardPending(const std::string& pendingDirectory, const std::string& name,
                     const std::string& spoolFolder = "");
// Whether the posting of that name was decided (accepted, discarded or
// rejected) already: its name is in the record of decisions.
bool WasDecided(const std::string& pendingDirectory, const std::string& name);

struct RejectNotice {
    std::string To, From, Subject, BodyText;
};
enum class RejectResult { Done, NotOpened, NotCreated, NotClaimed, NotPublished };
// The Reject steps above; error is the failing step's Win32 error.
RejectResult RejectPending(const std::string& pendingDirectory, const std::string& incomingFolder,
                           const std::string& name, const RejectNotice& notice, DWORD& error);

// The Reject recovery alone (the start of ListPending): false when the lock
// was not had.
bool FinishRejects(const std::string& pendingDirectory, const std::string& incomingFolder);

} // namespace moderate

#endif
