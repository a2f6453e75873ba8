// ReStart, Mod2 and Mod3: the Pending page, the Review page and the
// moderator's decisions.
#include <climits>
#include <cstdint>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "web/frame/escape.h"
#include "web/moderate/moderate.h"
#include "web/moderate/pages.h"
#include "web/moderate/pending_store.h"

namespace moderate {

namespace {

using webframe::ErrorExplanation;
using webframe::UrlPart;

// An Error page of a session: back to its Pending page; the session goes
// back to the table.
DWORD sessionError(webframe::WebRequest& request, std::unique_ptr<CModerationSession> session,
                   const std::string& message) {
    // The page takes the list folder and the id from the session, so the move into the table comes
    // after WriteError. Past that move session is null here and must not be read.
    CModerationExtension& extension = Extension();
    webframe::WebSite& site = extension.Site();
    extension.WriteError(request, session->ListDirectory, message, "Pending messages page",
                         UrlPart(site.ScriptName()) + "?ReStart&" + UrlPart(session->Id));
    site.Sessions().AddSession(std::move(session));
    return request.send();
}

// The "reject to" box as one address list: its lines (a browser posts CRLF)
// joined with ",", blank lines and commas at line ends dropped; the notice's
// recipient list takes no line break.
std::string rejectRecipients(const std::string& box) {
    // For example, "ann," CRLF CRLF "bob, cy" gives "ann,bob, cy". Commas inside a line stay, so
    // one line may hold several addresses.
    std::string joined, line;
    auto flush = [&] {
        // A line of nothing but blanks, tabs and commas has no start and adds nothing. Once a
        // start is found, the search from the end finds a character too, so the length is at least
        // 1.
        size_t start = line.find_first_not_of(" \t,");
        if (start != std::string::npos) {
            if (!joined.empty())
                joined += ",";
            joined += line.substr(start, line.find_last_not_of(" \t,") - start + 1);
        }
        line.clear();
    };
    for (char c : box) {
        // Each half of a CRLF flushes; the LF then meets an empty line, which adds nothing. A lone
        // CR or LF separates lines just as well.
        if (c == '\r' || c == '\n')
            flush();
        else
            line += c;
    }
    // The last line may have no break after it and would be lost without this flush.
    flush();
    return joined;
}

} // namespace

// Takes over the session, draws the page from it, gives it back to the table and sends. The page
// is built on *session, so the inner block destroys it before the session is moved away.
DWORD ShowPendingPage(webframe::WebRequest& request, std::unique_ptr<CModerationSession> session) {
    CModerationExtension& extension = Extension();
    {
        CPendingPage page(extension.Site(), *session, extension.IncomingFolder());
        extension.Render(page, request, session->ListDirectory, "Pending.htm");
    }
    extension.Site().Sessions().AddSession(std::move(session));
    return request.send();
}

// On null, LookUpSession has already written the error page, so sending the request is all that is
// left. Mod2 and Mod3 rely on the same rule.
DWORD ReStart(webframe::WebRequest& request, const webframe::WebArgs& args) {
    auto session = Extension().LookUpSession(request, args[0]);
    if (!session)
        return request.send();
    return ShowPendingPage(request, std::move(session));
}

// The session is out of the table while this runs, so each way out after the look-up passes it to
// ShowPendingPage or sessionError, or adds it back here. A new early return must do the same, or
// the moderator is logged off.
DWORD Mod2(webframe::WebRequest& request, const webframe::WebArgs& args) {
    CModerationExtension& extension = Extension();
    auto session = extension.LookUpSession(request, args[0]);
    if (!session)
        return request.send();
    const std::string& name = args[1];
    // Only a posting of this list's pending folder is ever opened.
    if (!IsPendingName(name))
        return ShowPendingPage(request, std::move(session));
    int fd = OpenPending(session->PendingDirectory, name);
    if (fd < 0) {
        // A name refused at opening is treated like one that fails IsPendingName: the list is
        // shown again. Other failures get an error page with the system's explanation.
        if (GetLastError() == ERROR_INVALID_NAME)
            return ShowPendingPage(request, std::move(session));
        return sessionError(request, std::move(session),
                            "The file is no longer available to be opened." +
                                ErrorExplanation(GetLastError()));
    }
    // Only what the page shows is read: a posting of megabytes costs the
    // request no more than a small one.
    std::string text;
    bool read = ReadPending(fd, kReviewReadBytes, text);
    // Saved before fstat and close run, so that the message explains the failed read and not a
    // later call.
    DWORD error = GetLastError();
    struct stat st {};
    // The page gets the size of the whole file beside the part that was read. If fstat fails, the
    // number of bytes read is used.
    uint64_t size = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : text.size();
    // Closed ahead of the test of read, so the descriptor is released on the failing path too.
    close(fd);
    if (!read)
        return sessionError(request, std::move(session),
                            "The file is no longer available to be opened." +
                                ErrorExplanation(error));
    {
        CReviewPage page(extension.Site(), *session, name, std::move(text), size,
                         extension.Server());
        extension.Render(page, request, session->ListDirectory, "Review.htm");
    }
    extension.Site().Sessions().AddSession(std::move(session));
    return request.send();
}

// Applies one decision to one posting. The form token is checked first and the name second, before
// any branch touches the store. Every failure after the look-up goes through sessionError, which
// keeps the session, so the moderator can go on from the Pending page.
DWORD Mod3(webframe::WebRequest& request, const webframe::WebArgs& args) {
    CModerationExtension& extension = Extension();
    auto session = extension.LookUpSession(request, args[0]);
    if (!session)
        return request.send();
    const std::string& name = args[1];
    // The command table calls this field Accept, but it carries any of the words Accept, Reject,
    // Discard and Defer.
    const std::string& decision = args[2];
    // A decision changes the store: only the session's own form, posted,
    // may ask it.
    if (!webframe::WebSite::CsrfTokenPosted(request, *session, args))
        return sessionError(request, std::move(session),
                            "The form has expired.  Please open the page again.");
    // Mod2 redraws the list on a bad name; here it is reported, so the moderator sees that nothing
    // was decided.
    if (!IsPendingName(name))
        return sessionError(request, std::move(session), "The file is no longer available.");
    // The loser of two decisions on one posting (another moderator, another
    // window) is told so, not handed a system error.
    auto decidedBefore = [&](DWORD error) {
        // Reads session by reference, so it has to run before the session is moved into
        // sessionError. Error 0 gives false, so it can be asked ahead of the test for failure.
        return (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) &&
               WasDecided(session->PendingDirectory, name);
    };
    const char* kDecided = "The message has already been decided on (accepted, rejected or "
                           "discarded).";
    const std::string& incoming = extension.IncomingFolder();
    // The parent of the incoming folder: "/data/spool/incoming" gives "/data/spool". Start builds
    // that path with a slash, so rfind finds one.
    const std::string spool = incoming.substr(0, incoming.rfind('/'));

    if (decision == "Accept") {
        DWORD error =
            AcceptPending(session->PendingDirectory, session->ListDirectory, name, spool);
        // Tested from the particular to the general. With the test for any nonzero error first,
        // the loser of a race would get the general message.
        if (decidedBefore(error))
            return sessionError(request, std::move(session), kDecided);
        if (error == ERROR_INVALID_NAME)
            return sessionError(request, std::move(session), "The file is no longer available.");
        if (error != 0)
            return sessionError(request, std::move(session),
                                "The file could not be processed." + ErrorExplanation(error));
    } else if (decision == "Reject") {
        RejectNotice notice;
        // By their places in the command table, args[4] is the recipients box and args[3] the
        // reason.
        notice.To = rejectRecipients(args[4]);
        notice.From = session->ModeratorAddress;
        notice.Subject = "Re: Your message to the " + session->ListAddress + " mail list.";
        notice.BodyText = args[3] + "\r\n\r\nThe rejected message is as follows.\r\n\r\n";
        DWORD error = 0;
        switch (RejectPending(session->PendingDirectory, extension.IncomingFolder(), name, notice,
                              error)) {
        case RejectResult::Done:
            break;
        case RejectResult::NotOpened:
        case RejectResult::NotClaimed:
            // Both results can mean that another decision came first, so they share this check
            // before the general message.
            if (decidedBefore(error))
                return sessionError(request, std::move(session), kDecided);
            if (error == ERROR_INVALID_NAME)
                return sessionError(request, std::move(session),
                                    "The file is no longer available.");
            return sessionError(request, std::move(session),
                                "The file is no longer available to be opened." +
                                    ErrorExplanation(error));
        case RejectResult::NotCreated:
            return sessionError(request, std::move(session),
                                "Failed to create the rejection message." +
                                    ErrorExplanation(error));
        case RejectResult::NotPublished:
            // The posting is claimed: the next listing sends the notice.
            break;
        }
    } else if (decision == "Discard") {
        DWORD error = DiscardPending(session->PendingDirectory, name, spool);
        if (decidedBefore(error))
            return sessionError(request, std::move(session), kDecided);
        if (error == ERROR_INVALID_NAME)
            return sessionError(request, std::move(session), "The file is no longer available.");
        if (error != 0)
            return sessionError(request, std::move(session),
                                "The file is no longer available." + ErrorExplanation(error));
    } else if (decision != "Defer") {
        // An unknown word changes nothing and is refused, while Defer changes nothing and falls
        // through to the list.
        return sessionError(request, std::move(session),
                            "An entry in the form could not be understood.");
    }
    // Reached by Defer, by a decision that went through and by a rejection whose notice is not yet
    // published.
    return ShowPendingPage(request, std::move(session));
}

} // namespace moderate
