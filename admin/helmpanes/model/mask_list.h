/*
 * mask_list.h - the mask-list dialog's model, without Qt: a MaskList text
 * opened in its file form ("@" and an absolute path) or its direct form (the
 * entries joined by "," without blanks), the entries' import and export, and
 * the text an OK hands back: exactly the form the SMTP receiver reads.
 *
 * Who includes it: the mask-list dialog, the security sheet and their tests.
 * Threads: the caller's. Errors: in the answers.
 */
#ifndef MERVANE_ADMIN_HELMPANES_MODEL_MASK_LIST_H
#define MERVANE_ADMIN_HELMPANES_MODEL_MASK_LIST_H

#include <functional>
#include <string>
#include <vector>

#include "admin/helmpanes/model/server_settings.h"
#include "admin/helmpanes/model/text_file.h"

namespace helmpanes {

// The entries, each trimmed, empty ones left out, joined by ",".
std::string DirectMaskList(const std::vector<std::string>& entries);
// Whether two MaskList texts differ: a file form compares exactly (paths
// have letter case), masks without regard to case.
bool MaskListsDiffer(const std::string& a, const std::string& b);

class MaskListModel {
  public:
    // formatVersion below 3: the file form cannot be chosen.
    MaskListModel(const std::string& text, DWORD formatVersion, bool unfiltered);

    bool fileFormAllowed() const { return formatVersion_ > 2; }
    bool unfiltered() const { return unfiltered_; }
    bool fileForm = false;
    std::string filePath;
    std::vector<std::string> entries;

    // Import: appends the file's entries; a line with a character no mask
    // may hold (filtered lists only) is not added and badLine(line) decides
    // whether to read on.
    TextFileResult importFile(const std::string& path,
                              const std::function<bool(const std::string& line)>& badLine);
    TextFileResult exportFile(const std::string& path) const;

    // OK: the text to store, or false with the refusal (control 1022).
    bool result(std::string* text, Refusal* why) const;

  private:
    DWORD formatVersion_;
    bool unfiltered_;
};

// The text of the import question about a bad line.
std::string BadMaskLineQuestion(const std::string& line);

} // namespace helmpanes

#endif
