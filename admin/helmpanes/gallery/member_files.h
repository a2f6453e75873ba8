/*
 * member_files.h - the gallery's scratch copy of a root gets the member files
 * of the root's text-file mail lists, which live in the spool and not in the
 * hives it copies, so their sheets show the members they have.
 *
 * Who includes it: helmpanes_gallery and its tests. Threads: any one, with
 * the current root being the copy.
 */
#ifndef MERVANE_ADMIN_HELMPANES_GALLERY_MEMBER_FILES_H
#define MERVANE_ADMIN_HELMPANES_GALLERY_MEMBER_FILES_H

#include <string>

#include "helmhub.h"

namespace gallery {

// For each text-file list of the default domain of server (a server of the
// copy, whose root is copyRoot), copies its member file from the same place
// below root into the copy. Only a spool below copyRoot is filled, and
// root is only read. Answers how many files were copied; names on stderr
// those it could not copy.
int CopyListMemberFiles(ServerHandle* server, const std::string& root, const std::string& copyRoot);

} // namespace gallery

#endif
