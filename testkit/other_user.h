/*
 * other_user.h - a step run as a local user who is not the suite's (tests
 * only): the hostile acts a mailbox's owner can do in a folder he owns, such
 * as swapping his INBOX for a link. The step runs in a child process that
 * enters the folder while still root (the test's private root is closed to
 * others), then drops to the user "nobody" (65534) for good.
 */
#ifndef MERVANE_TESTKIT_OTHER_USER_H
#define MERVANE_TESTKIT_OTHER_USER_H

#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/root.h"

namespace mvtest {

inline constexpr uid_t kOtherUser = 65534;

// Makes folder (with its parents) and gives it to the other user.
inline bool giveFolderToOtherUser(const std::string& folder) {
    return MvMakeDirs(folder.c_str(), 0700) && chown(folder.c_str(), kOtherUser, kOtherUser) == 0;
}

// Runs step as the other user with folder as the working directory; true when
// it answered true. Relative names in step are the folder's.
inline bool asOtherUserIn(const std::string& folder, const std::function<bool()>& step) {
    pid_t child = fork();
    if (child == 0) {
        if (chdir(folder.c_str()) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0)
            _exit(2);
        _exit(step() ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The folder's entry name swapped for a link to target (the old entry kept as
// name + ".mine"), as the other user.
inline bool swapForLink(const std::string& folder, const std::string& name,
                        const std::string& target) {
    return asOtherUserIn(folder, [&] {
        return rename(name.c_str(), (name + ".mine").c_str()) == 0 &&
               symlink(target.c_str(), name.c_str()) == 0;
    });
}

} // namespace mvtest

#endif
