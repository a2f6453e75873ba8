// The mask-list dialog's two forms, its import and export.
#include "admin/helmpanes/model/mask_list.h"

#include <strings.h>

#include "admin/helmpanes/model/field_text.h"

namespace helmpanes {

// Turns a MaskList text into something a dialog can edit and back again. The constructor picks the
// form, filling either the file path or the entries. Import appends to those entries and export
// writes them out, and result then builds the stored text from whichever form is chosen at that
// moment, using DirectMaskList for the entries.
std::string DirectMaskList(const std::vector<std::string>& entries) {
    std::string text;
    for (const std::string& entry : entries) {
        std::string clean = TrimBlanks(entry);
        if (clean.empty())
            continue;
        // Tested on the text, not the position, so skipped blanks leave no stray comma: " a ", ""
        // and "b" give "a,b".
        if (!text.empty())
            text += ",";
        text += clean;
    }
    return text;
}

bool MaskListsDiffer(const std::string& a, const std::string& b) {
    // One file form is enough for the exact comparison, so "@/a" and "@/A" differ while "*.ORG"
    // and "*.org" do not.
    if ((!a.empty() && a[0] == '@') || (!b.empty() && b[0] == '@'))
        return a != b;
    return strcasecmp(a.c_str(), b.c_str()) != 0;
}

MaskListModel::MaskListModel(const std::string& text, DWORD formatVersion, bool unfiltered)
    : formatVersion_(formatVersion), unfiltered_(unfiltered) {
    // At format version 2 or below a leading "@" has no special meaning here, and the whole text
    // goes to the entries.
    fileForm = fileFormAllowed() && !text.empty() && text[0] == '@';
    if (fileForm)
        filePath = text.substr(1);
    else
        entries = SplitCommaList(text);
}

TextFileResult MaskListModel::importFile(const std::string& path,
                                         const std::function<bool(const std::string&)>& badLine) {
    std::vector<std::string> lines;
    TextFileResult result = ReadTextLines(path, &lines);
    if (!result.ok())
        return result;
    for (const std::string& raw : lines) {
        std::string line = TrimBlanks(raw);
        if (line.empty() || line[0] == '#')
            continue;
        // Breaking off keeps the lines already appended, and the answer is still that of the
        // successful read.
        if (!unfiltered_ && FindBadMaskCharEx(line, true) >= 0) {
            if (!badLine(line))
                break;
            continue;
        }
        entries.push_back(line);
    }
    return result;
}

TextFileResult MaskListModel::exportFile(const std::string& path) const {
    std::vector<std::string> lines;
    for (const std::string& entry : entries)
        if (!entry.empty())
            lines.push_back(entry);
    return WriteTextLines(path, lines);
}

bool MaskListModel::result(std::string* text, Refusal* why) const {
    if (!fileForm) {
        *text = DirectMaskList(entries);
        return true;
    }
    std::string path = TrimBlanks(filePath);
    if (path.empty()) {
        *why = {1022, "You must specify a file name"};
        return false;
    }
    // The receiver opens the file from its own working directory.
    if (RefuseRelativePath(path, 1022, "mask list file", why))
        return false;
    *text = "@" + path;
    return true;
}

std::string BadMaskLineQuestion(const std::string& line) {
    return "The following line in the input file was invalid.\r\nDo you wish to continue "
           "reading the file?\r\n\r\n" +
           line + "\r\n";
}

} // namespace helmpanes
