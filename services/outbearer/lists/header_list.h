/*
 * header_list.h - a posting's header block held as a list of fields, and the
 * edits the list server makes on it before distribution: find, append,
 * rewrite, remove and clean fields, expand field templates, and turn the list
 * back into header text.
 *
 * Who includes it: the list server's sources (services/outbearer/lists) and
 * their tests. No shared state: any thread may work on its own list.
 *
 * A HeaderLine holds one field as read: its continuation lines and line
 * feeds included, carriage returns removed. A field matches a name (written
 * with its colon, "Reply-To:") when its text begins with the name, ignoring
 * case, and the next character is white space or the end of the text.
 *
 * Errors: LoadMessageHeaders answers false on a read error; the other
 * operations cannot fail. Pointers and views into a list stay valid until the
 * list is next changed.
 */
#ifndef MERVANE_OUTBEARER_LISTS_HEADER_LIST_H
#define MERVANE_OUTBEARER_LISTS_HEADER_LIST_H

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace outbearer {

struct HeaderLine {
    std::string Text;
};
using HeaderList = std::vector<HeaderLine>;

/* Reads the header block at the stream's position into *list (emptied
 * first), leaving the stream at the first body line. The block ends at an
 * empty line or at the end of the stream. A message whose first line is
 * empty gives an empty list. False on a read error (the list is then empty). */
bool LoadMessageHeaders(FILE* stream, HeaderList* list);

/* All fields with CR LF line ends; a field without a final line feed gets
 * one. */
std::string HeaderListToText(const HeaderList& list);

bool HeaderMatches(std::string_view field, std::string_view name);
/* The n-th field (from 1) matching name, or nullptr. */
HeaderLine* FindHeader(HeaderList& list, std::string_view name, int n);
/* The n-th matching field's text after its colon and the white space behind
 * it, line feeds included; nullopt when there is no such field or colon. */
std::optional<std::string_view> GetHeaderValue(const HeaderList& list, std::string_view name,
                                               int n);
/* The value with its surrounding white space removed (empty when none). */
std::string TrimmedHeaderValue(const HeaderList& list, std::string_view name, int n);

/* "%v" the old value (value), "%d" the date now (CreateDateString), "%%" a
 * "%"; any other "%x" and a final lone "%" are dropped. The expansion always
 * ends with a line feed. now == 0 means the current time. */
std::string ExpandHeaderTemplate(std::string_view tmpl, std::string_view value, time_t now = 0);

/* Appends name, a blank and value, plus a line feed when value has none;
 * nothing for an empty name. */
void AppendHeader(HeaderList& list, std::string_view name, std::string_view value);
/* True when text begins with a field name (printable, no blank) and a colon. */
bool StartsWithFieldName(std::string_view text);
/* Appends the template's expansion with an empty value. False (nothing
 * added) when the expansion does not begin with a field name and colon. */
bool AddHeaderLine(HeaderList& list, std::string_view tmpl, time_t now = 0);
/* Replaces the first matching field by the template's expansion with the
 * field's value (its trailing CR and LF removed). An expansion that does not
 * begin with a field name and colon keeps the old field's name before it.
 * Nothing for an empty template or when no field matches. */
void RewriteHeader(HeaderList& list, std::string_view name, std::string_view tmpl, time_t now = 0);
void RemoveHeaders(HeaderList& list, std::string_view name);
/* Removes every occurrence of text (its CR and LF dropped first), ignoring
 * case, from the value of the first matching field. */
void CleanHeaderValue(HeaderList& list, std::string_view name, std::string_view text);

} // namespace outbearer

#endif
