/*
 * escape.h - how every outside value is written into a page, one helper per
 * context, and the small text helpers the pages share.
 *
 * HtmlEscape      text between tags and double-quoted attribute values:
 *                 & < > " ' become entities. AppendHtmlEscaped writes the
 *                 same onto the end of a page being built, with no copy of
 *                 its own (long lists).
 * UrlPart         one part of a URL (a name, an id, a value): every byte but
 *                 letters, digits and "-._~" percent-encoded, then escaped
 *                 for the attribute it goes into (a no-op on its output).
 * UrlAttribute    a whole URL built from UrlPart pieces and fixed text, for
 *                 an HREF or ACTION attribute: HtmlEscape (so '&' is "&amp;").
 * ErrorExplanation  "<HR>Error code: N.<BR>\nExplanation: " and the suite's
 *                 text for the Win32 code (platform/error_text.h), nothing
 *                 after it for a code the table does not know.
 * IsInteger       an optional '-' and decimal digits, at least one character.
 *
 * No state; any thread.
 */
#ifndef MERVANE_WEB_FRAME_ESCAPE_H
#define MERVANE_WEB_FRAME_ESCAPE_H

#include <string>
#include <string_view>

#include "platform/win32.h"

namespace webframe {

std::string HtmlEscape(std::string_view text);
void AppendHtmlEscaped(std::string& out, std::string_view text);
std::string UrlPart(std::string_view text);
std::string UrlAttribute(std::string_view url);
std::string ErrorExplanation(DWORD code);
bool IsInteger(std::string_view text);
bool StringsEqual(std::string_view a, std::string_view b);
// Case-insensitive ASCII comparison (command and parameter names).
bool NamesEqual(std::string_view a, std::string_view b);

} // namespace webframe

#endif
