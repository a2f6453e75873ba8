/*
 * field_text.h - what the dialogs' edit fields accept, without Qt: the
 * finders behind the edit filters (each answers the index of the first
 * offending character, or -1), the number fields that read "none" and
 * "default", and the comma lists.
 *
 * Who includes it: Helmpanes' views and models, their tests. Pure functions:
 * any thread, no errors.
 */
#ifndef MERVANE_ADMIN_HELMPANES_MODEL_FIELD_TEXT_H
#define MERVANE_ADMIN_HELMPANES_MODEL_FIELD_TEXT_H

#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"

namespace helmpanes {

// A domain or domain mask: domain-name characters and "*".
int FindBadMaskChar(std::string_view text);
// The same; with allowNegation a leading "!" passes.
int FindBadMaskCharEx(std::string_view text, bool allowNegation);
// One mask: nothing offends in an empty text.
int FindBadMaskEditChar(std::string_view text, bool allowNegation);
// A comma list of masks, each item checked as one mask.
int FindBadMaskListChar(std::string_view text, bool allowNegation);
// An address: no specials, blanks, controls, characters above 126 (nor ","
// unless allowComma).
int FindBadAddressChar(std::string_view text, bool allowComma);
// A file path: no "?", double quote, "<", ">", "*", "|", controls or
// characters above 126. "/" passes: it is the separator here; so do the
// blank, "\" and ":".
int FindBadFileNameChar(std::string_view text);

// Numbers whose 0 means none and 0xFFFFFFFF the default.
inline constexpr DWORD kNumberDefault = 0xFFFFFFFFu;
std::string NumberFieldText(DWORD value, bool allowDefault);
// Reads a field's text; trimmed receives the text trimmed of blanks, which
// the field shows again.
DWORD ParseNumberField(const std::string& text, bool allowDefault, std::string* trimmed = nullptr);

// The items of a comma list, without blanks around them; empty items are skipped.
std::vector<std::string> SplitCommaList(std::string_view text);

} // namespace helmpanes

#endif
