// Builds the database log's statement for one entry: bound texts in marker order, literal form.
#include "support/sqljournal/log_statement.h"

#include <memory>

#include "platform/win32.h"
#include "postkit_log.h"
#include "support/odbc/odbc.h"

namespace sqljournal {
namespace {

// One service name, four numbers and the entry's eight texts fill the template's %1 to %13.
constexpr int kInserts = 13;
constexpr char kMark = '\x1A'; // marks a bound insert in the formatted text: never in SQL

// The formatter's buffer goes back through LocalFree, and a null result becomes an empty string,
// so both forms of the statement can come out empty.
std::string format(const std::string& templateText, const std::vector<std::string>& inserts) {
    std::vector<const char*> pointers;
    for (const std::string& insert : inserts)
        pointers.push_back(insert.c_str());
    std::unique_ptr<char, decltype(&LocalFree)> text(
        XLogFormatMessage(0, templateText.c_str(), static_cast<DWORD>(pointers.size()),
                          pointers.data()),
        &LocalFree);
    return text ? std::string(text.get()) : std::string();
}

} // namespace

std::string RowText(std::string_view text, DWORD length) {
    std::string out;
    out.reserve(text.size());
    DWORD characters = 0;
    for (char c : text) {
        bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;
        if (!continuation) {
            // The limit is tested only where a character starts, so the trailing bytes of the last
            // kept one still follow it. With length 2, three two-byte letters give four bytes.
            if (length != 0 && characters == length)
                break;
            ++characters;
        }
        out += (c == '\r' || c == '\n') ? ' ' : c;
    }
    return out;
}

LogStatement BuildLogStatement(const CDbLogConfig& config, std::string_view serviceName, DWORD type,
                               DWORD messageId, DWORD connectionId,
                               std::span<const char* const> inserts) {
    // Slot k holds the value of %<k+1>: texts bound, numbers and NULL inline.
    std::vector<std::optional<std::string>> texts(kInserts);
    std::vector<std::string> inline_(kInserts);
    texts[0] = RowText(serviceName, config.ServiceNameLength);
    inline_[1] = std::to_string(type);
    // The low 16 bits are the event number and the top two the severity: 0x61400109 gives 265 and
    // 1, 0xE1400100 gives 256 and 3.
    inline_[2] = std::to_string(messageId & 0xFFFF);
    inline_[3] = std::to_string(messageId >> 30);
    inline_[4] = std::to_string(connectionId);
    for (size_t i = 0; i < 8; ++i) {
        if (i < inserts.size())
            texts[5 + i] =
                RowText(inserts[i] != nullptr ? inserts[i] : "", config.ParameterLengths[i]);
        else
            inline_[5 + i] = "NULL";
    }

    std::vector<std::string> marked(kInserts), literal(kInserts);
    for (int k = 0; k < kInserts; ++k) {
        if (texts[k]) {
            // Slot 0 becomes mark, 'A', mark and slot 12 ends at 'M'. The entry's own texts never
            // enter this form, so nothing in them can pass for a mark.
            marked[k] = std::string{kMark, static_cast<char>('A' + k), kMark};
            literal[k] = mvodbc::QuoteSqlString(*texts[k]);
        } else {
            marked[k] = literal[k] = inline_[k];
        }
    }

    LogStatement out;
    out.literal = format(config.SqlTemplate, literal);
    std::string withMarks = format(config.SqlTemplate, marked);
    out.sql.reserve(withMarks.size());
    for (size_t i = 0; i < withMarks.size(); ++i) {
        // Three bytes must match and the letter must name a bound slot; otherwise the byte is
        // copied as it stands.
        if (withMarks[i] == kMark && i + 2 < withMarks.size() && withMarks[i + 2] == kMark) {
            int k = withMarks[i + 1] - 'A';
            if (k >= 0 && k < kInserts && texts[k]) {
                out.sql += '?';
                // One push for each occurrence keeps params in step with the question marks when
                // the template repeats a placeholder. The loop's own increment completes the
                // three-byte skip.
                out.params.push_back(texts[k]);
                i += 2;
                continue;
            }
        }
        out.sql += withMarks[i];
    }
    return out;
}

} // namespace sqljournal
