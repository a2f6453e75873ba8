// The member files of the root's text-file lists, copied into the gallery's
// scratch copy.
#include "admin/helmpanes/gallery/member_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "rosterhub.h"

namespace gallery {

namespace {

namespace fs = std::filesystem;

// The membership plug-in whose members are the lines of a text file.
constexpr LONG kTextFilePlugin = 2;

std::vector<std::string> textFileLists(ServerHandle* server) {
    std::vector<std::string> lists;
    MailingListEnumeration* all = StartMailingListEnumeration(server, nullptr);
    if (all == nullptr)
        return lists;
    char name[MAILING_LIST_NAME_MAX + 1] = {};
    DWORD length = sizeof name;
    LONG plugin = -1;
    while (FindNextMailingList(all, name, &length, &plugin)) {
        if (plugin == kTextFilePlugin)
            lists.emplace_back(name, length);
        length = sizeof name;
    }
    CloseMailingListEnumeration(all);
    return lists;
}

bool below(const fs::path& path, const fs::path& folder) {
    auto [end, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end() && rest != path.end();
}

} // namespace

int CopyListMemberFiles(ServerHandle* server, const std::string& root,
                        const std::string& copyRoot) {
    char spool[4096] = {};
    DWORD size = sizeof spool;
    if (root.empty() || server == nullptr ||
        !GetMailServerProperty(server, nullptr, "MailSpoolDir", spool, &size, nullptr))
        return 0;
    const fs::path copy = fs::path(copyRoot).lexically_normal();
    const fs::path lists = (fs::path(spool) / "lists").lexically_normal();
    // A spool configured outside the copy is the root's own: nothing to fill.
    if (!below(lists, copy))
        return 0;
    ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
    if (!InitMailingListManager(&block))
        return 0;
    // Each list's plug-in makes its (empty) member file where it reads it,
    // whatever the list's file setting: those files are what to fill.
    for (const std::string& name : textFileLists(server)) {
        MailingListHandle* list = OpenMailingList(server, name.c_str(), nullptr);
        if (list == nullptr)
            continue;
        if (StartMailingListMemberEnumeration(list))
            CloseMailingListMemberEnumeration(list);
        CloseMailingList(list);
    }
    TermMailingListManager();

    int copied = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(lists, error), end; !error && it != end;
         it.increment(error)) {
        const fs::path made = it->path();
        if (!it->is_regular_file() || made.extension() == ".lock")
            continue;
        const fs::path from = fs::path(root) / made.lexically_relative(copy);
        // The plug-in never reads its own file through a link: neither does this.
        std::error_code status;
        if (!fs::is_regular_file(fs::symlink_status(from, status)))
            continue;
        std::error_code failed;
        if (fs::copy_file(from, made, fs::copy_options::overwrite_existing, failed) &&
            ::chmod(made.c_str(), 0600) == 0)
            ++copied;
        else
            std::fprintf(stderr, "helmpanes_gallery: cannot copy %s\n", from.c_str());
    }
    return copied;
}

} // namespace gallery
