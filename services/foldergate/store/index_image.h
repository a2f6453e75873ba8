/*
 * index_image.h - folder.imp as bytes: the checks an index passes before it
 * is used, a new index, and the upgrade of versions 1 to 4 to version 5.
 *
 * Who includes it: the folder store (folder_index.cpp) and its tests. Pure
 * code: no file is opened here except through the caller's time lookup, and
 * nothing is kept between calls; any thread may call.
 *
 * An image is the whole file. CheckIndexImage accepts a version 5 image only
 * when every field can be trusted: sizes and offsets as fixed, MessageCount
 * within the entries the bytes hold, the strings terminated, MessageDirectory
 * "./", the patterns of the form "*.ext", and entries with non-zero, strictly
 * ascending UIDs and one safe, terminated file name each. A NextUid not above
 * the last UID is mended (it cannot be trusted to come from a finished
 * addition, and the next UID must not repeat one), everything else is refused.
 */
#ifndef MERVANE_FOLDERGATE_STORE_INDEX_IMAGE_H
#define MERVANE_FOLDERGATE_STORE_INDEX_IMAGE_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/foldergate/store/index_format.h"

namespace foldergate {

enum class ImageCheck { Good, Mended, Damaged };

// The entry count the bytes hold after the header (0 for a short image).
int32_t CapacityOfSize(size_t size);
size_t RoundToPage(size_t size);

// Checks a version 5 image in place; Mended: NextUid was raised.
ImageCheck CheckIndexImage(uint8_t* image, size_t size, std::string* why);

// A zeroed version 5 image of one page with a new header: NextUid =
// UidValidity = uidValidity.
std::vector<uint8_t> NewIndexImage(uint32_t uidValidity);

// A message file's time as a FILETIME: its birth time (else its last-write
// time) when birth is asked for, else its last-write time; nullopt when the
// file cannot be read.
using MessageFileTime = std::function<std::optional<uint64_t>(const char* name, bool birth)>;

// Converts a version 1 to 4 image (the version in its first word) to version
// 5 as the steps 1->2->3->4->5 would: UIDs, flags, keywords, NextUid,
// UidValidity, patterns and the reserved words kept; InternalDate from the
// message files (now, when a version 1 to 3 file is gone). folderPath is the
// folder's directory, for the log only: MessageDirectory always becomes "./"
// (messages are only ever read from the folder itself). nullopt when the old
// image does not hold what its header claims.
std::optional<std::vector<uint8_t>> UpgradeIndexImage(const std::vector<uint8_t>& old,
                                                      const std::string& folderPath,
                                                      const MessageFileTime& fileTime, uint64_t now,
                                                      std::string* why);

// True for a pattern of the form "*.ext" (1 to 8 letters or digits).
bool ValidMessagePattern(const char* pattern, size_t field);

} // namespace foldergate

#endif
