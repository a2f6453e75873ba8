// Reading and writing the blocks of a spool recipient file.
#include "postkit_spool.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

#include "platform/ascii.h"
#include "spool_internal.h"

namespace {

using mv::ctype::startsWithNoCase;

// A value may not carry a line break or NUL: it would add keys or recipients.
bool safeValue(const char* text) {
    return text == nullptr || std::strpbrk(text, "\r\n") == nullptr;
}

void addLine(std::string& out, const char* key, std::string_view value) {
    out += key;
    out += value;
    out += "\r\n";
}

void addTime(std::string& out, const char* key, DWORD seconds) {
    char date[64];
    DWORD size = sizeof date;
    if (!CreateDateString(seconds, date, &size))
        date[0] = '\0';
    std::string value = std::to_string(seconds) + " (" + date + ")";
    addLine(out, key, value);
}

bool set(const char* text) {
    return text != nullptr && *text != '\0';
}

// A text field of a record: terminated within its array and safe to write.
template <size_t N> bool safeField(const char (&field)[N]) {
    return std::memchr(field, '\0', N) != nullptr && safeValue(field);
}

// A line only for a value that is present and not empty.
void addIfSet(std::string& out, const char* key, const char* text) {
    if (set(text))
        addLine(out, key, text);
}

// The lines of one block, read a few kilobytes at a time from the file's
// current position. The position is then set right behind the last line
// taken (settle), as a line-at-a-time reader would leave it: callers go on
// from there with the next block or an append. Descriptors that cannot seek
// are read byte by byte, and a line cannot be put back into them.
enum class LineResult { Line, End, Error };

class LineReader {
  public:
    explicit LineReader(int file) : file_(file), start_(::lseek(file, 0, SEEK_CUR)) {}

    LineResult next(std::string& line) {
        line.clear();
        if (start_ < 0)
            return nextByte(line);
        for (;;) {
            size_t lf = buffer_.find('\n', taken_);
            if (lf != std::string::npos || ended_) {
                size_t stop = lf != std::string::npos ? lf + 1 : buffer_.size();
                if (stop == taken_)
                    return LineResult::End;
                line.assign(buffer_, taken_, stop - taken_);
                taken_ = stop;
                return LineResult::Line;
            }
            char chunk[4096];
            ssize_t n = readSome(chunk, sizeof chunk, start_ + static_cast<off_t>(buffer_.size()));
            if (n < 0)
                return LineResult::Error;
            if (n == 0)
                ended_ = true;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // The line last taken belongs to the next block.
    void putBack(const std::string& line) {
        if (start_ < 0)
            lost_ = true;
        else
            taken_ -= line.size();
    }

    bool settle() {
        if (start_ < 0) {
            if (!lost_)
                return true;
            errno = ESPIPE;
            SetLastErrorFromErrno();
            return false;
        }
        if (taken_ == 0)
            return true;
        if (::lseek(file_, start_ + static_cast<off_t>(taken_), SEEK_SET) < 0) {
            SetLastErrorFromErrno();
            return false;
        }
        return true;
    }

  private:
    // One read at `at` (from the file's position when negative), retried
    // when interrupted; -1 with the last error set.
    ssize_t readSome(void* buffer, size_t size, off_t at) {
        for (;;) {
            ssize_t n = at < 0 ? ::read(file_, buffer, size) : ::pread(file_, buffer, size, at);
            if (n >= 0 || errno != EINTR) {
                if (n < 0)
                    SetLastErrorFromErrno();
                return n;
            }
        }
    }

    LineResult nextByte(std::string& line) {
        for (;;) {
            char c;
            ssize_t n = readSome(&c, 1, -1);
            if (n < 0)
                return LineResult::Error;
            if (n == 0)
                return line.empty() ? LineResult::End : LineResult::Line;
            line += c;
            if (c == '\n')
                return LineResult::Line;
        }
    }

    int file_;
    off_t start_; // < 0: cannot seek
    std::string buffer_;
    size_t taken_ = 0;
    bool ended_ = false;
    bool lost_ = false;
};

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Matches "key:" at the start of the line without regard to case and
// returns the value after the blanks that follow the colon.
bool matchKey(std::string_view line, std::string_view key, std::string_view& value) {
    if (!startsWithNoCase(line, key))
        return false;
    value = trimmed(line.substr(key.size()));
    return true;
}

void copyBounded(char* dest, size_t size, std::string_view text) {
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

DWORD leadingNumber(std::string_view text) {
    std::string digits(text.substr(0, 16));
    return static_cast<DWORD>(std::strtoul(digits.c_str(), nullptr, 10));
}

// Replaces *slot with a fresh copy of the value (or nothing when empty).
bool replaceText(char*& slot, std::string_view value) {
    if (slot != nullptr) {
        GlobalFree(slot);
        slot = nullptr;
    }
    if (value.empty())
        return true;
    auto* copy = static_cast<char*>(GlobalAlloc(GMEM_FIXED, value.size() + 1));
    if (copy == nullptr)
        return false;
    std::memcpy(copy, value.data(), value.size());
    copy[value.size()] = '\0';
    slot = copy;
    return true;
}

std::string_view stripAngles(std::string_view id) {
    if (!id.empty() && id.front() == '<') {
        id.remove_prefix(1);
        id = trimmed(id);
    }
    if (!id.empty() && id.back() == '>') {
        id.remove_suffix(1);
        id = trimmed(id);
    }
    return id;
}

} // namespace

extern "C" BOOL RcpWriteMessageInfo(int file, const MessageInfo* info) {
    if (file < 0 || info == nullptr || info->Size != MESSAGE_INFO_SIZE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!safeField(info->MessageId) || !safeField(info->ReturnPath) ||
        !safeValue(info->ReceivedFromMta) || !safeValue(info->DsnEnvelopeId)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string out;
    addIfSet(out, "Message-ID: ", info->MessageId);
    addIfSet(out, "Return-path: ", info->ReturnPath);
    addIfSet(out, "Received-From-MTA: ", info->ReceivedFromMta);
    if (info->ArrivalDate != 0)
        addTime(out, "Arrival-Date: ", info->ArrivalDate);
    if (info->LastTried != 0)
        addTime(out, "Last-tried: ", info->LastTried);
    if (info->TryNumber != 0)
        addLine(out, "Try-number: ", std::to_string(info->TryNumber));
    if (info->Body8Bit != 0)
        out += "Body-8Bit: TRUE\r\n";
    if (info->DsnReturnContent == DSN_RETURN_FULL)
        out += "Dsn-Return-Content: FULL\r\n";
    else if (info->DsnReturnContent == DSN_RETURN_HDRS)
        out += "Dsn-Return-Content: HDRS\r\n";
    addIfSet(out, "Dsn-Envelope-ID: ", info->DsnEnvelopeId);
    out += "\r\n";
    return postkit::writeAll(file, out) ? TRUE : FALSE;
}

extern "C" BOOL RcpWriteRecipientInfo(int file, const RecipientInfo* info) {
    if (file < 0 || info == nullptr || info->Size != RECIPIENT_INFO_SIZE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!safeField(info->Recipient) || !safeField(info->OriginalAddress) ||
        !safeValue(info->DsnOriginalRecipient)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string out;
    addIfSet(out, "Recipient: ", info->Recipient);
    addIfSet(out, "Original-Address: ", info->OriginalAddress);
    addIfSet(out, "Dsn-Original-Recipient: ", info->DsnOriginalRecipient);
    if (info->DsnNotify != 0)
        addLine(out, "Dsn-Notify: ", std::to_string(info->DsnNotify));
    out += "\r\n";
    return postkit::writeAll(file, out) ? TRUE : FALSE;
}

extern "C" void RcpFreeMessageInfo(MessageInfo* info) {
    if (info == nullptr)
        return;
    if (info->ReceivedFromMta != nullptr)
        GlobalFree(info->ReceivedFromMta);
    if (info->DsnEnvelopeId != nullptr)
        GlobalFree(info->DsnEnvelopeId);
    info->ReceivedFromMta = nullptr;
    info->DsnEnvelopeId = nullptr;
}

extern "C" void RcpFreeRecipientInfo(RecipientInfo* info) {
    if (info == nullptr)
        return;
    if (info->DsnOriginalRecipient != nullptr)
        GlobalFree(info->DsnOriginalRecipient);
    info->DsnOriginalRecipient = nullptr;
}

namespace {

// What a block's line handler answers.
enum class LineStep { Next, EndBlock, NoMemory };

// The reading loop both blocks share: lines until an empty one or the end of
// the file; a line the handler says starts the next block is put back. At the
// end of the file the block counts when its main field was read, else the
// list has ended (ERROR_HANDLE_EOF). On failure the record's texts are freed.
template <typename Record, typename Handler, typename Free>
BOOL readBlock(int file, Record* info, const char* mainField, Handler onLine, Free freeTexts) {
    LineReader reader(file);
    auto fail = [&](DWORD error) {
        reader.settle();
        freeTexts(info);
        SetLastError(error);
        return FALSE;
    };
    auto done = [&] {
        if (reader.settle())
            return TRUE;
        DWORD error = GetLastError();
        freeTexts(info);
        SetLastError(error);
        return FALSE;
    };
    std::string line;
    for (;;) {
        LineResult got = reader.next(line);
        if (got == LineResult::Error)
            return fail(GetLastError());
        if (got == LineResult::End) {
            if (mainField[0] != '\0')
                return done();
            return fail(ERROR_HANDLE_EOF);
        }
        std::string_view text = trimmed(line);
        if (text.empty())
            return done();
        switch (onLine(text)) {
        case LineStep::Next:
            break;
        case LineStep::EndBlock:
            reader.putBack(line);
            return done();
        case LineStep::NoMemory:
            return fail(ERROR_NOT_ENOUGH_MEMORY);
        }
    }
}

LineStep stepFor(bool stored) {
    return stored ? LineStep::Next : LineStep::NoMemory;
}

} // namespace

extern "C" BOOL RcpReadMessageInfo(int file, MessageInfo* info) {
    if (info == nullptr || info->Size != MESSAGE_INFO_SIZE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::memset(info, 0, sizeof *info);
    info->Size = MESSAGE_INFO_SIZE;
    auto onLine = [info](std::string_view text) {
        std::string_view value;
        if (matchKey(text, "Recipient:", value))
            return LineStep::EndBlock;
        if (matchKey(text, "Message-ID:", value))
            copyBounded(info->MessageId, sizeof info->MessageId, stripAngles(value));
        else if (matchKey(text, "Return-path:", value))
            copyBounded(info->ReturnPath, sizeof info->ReturnPath, value);
        else if (matchKey(text, "Received-From-MTA:", value))
            return stepFor(replaceText(info->ReceivedFromMta, value));
        else if (matchKey(text, "Arrival-Date:", value))
            info->ArrivalDate = leadingNumber(value);
        else if (matchKey(text, "Last-tried:", value))
            info->LastTried = leadingNumber(value);
        else if (matchKey(text, "Try-number:", value))
            info->TryNumber = leadingNumber(value);
        else if (matchKey(text, "Body-8Bit:", value))
            info->Body8Bit = startsWithNoCase(value, "TRUE") ? 1 : 0;
        else if (matchKey(text, "Dsn-Return-Content:", value))
            info->DsnReturnContent = startsWithNoCase(value, "HDRS")   ? DSN_RETURN_HDRS
                                     : startsWithNoCase(value, "FULL") ? DSN_RETURN_FULL
                                                                       : DSN_RETURN_NONE;
        else if (matchKey(text, "Dsn-Envelope-ID:", value))
            return stepFor(replaceText(info->DsnEnvelopeId, value));
        return LineStep::Next;
    };
    return readBlock(file, info, info->MessageId, onLine, RcpFreeMessageInfo);
}

extern "C" BOOL RcpReadRecipientInfo(int file, RecipientInfo* info) {
    if (info == nullptr || info->Size != RECIPIENT_INFO_SIZE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::memset(info, 0, sizeof *info);
    info->Size = RECIPIENT_INFO_SIZE;
    auto onLine = [info](std::string_view text) {
        std::string_view value;
        if (matchKey(text, "Recipient:", value)) {
            // A second Recipient line starts the next block.
            if (info->Recipient[0] != '\0')
                return LineStep::EndBlock;
            copyBounded(info->Recipient, sizeof info->Recipient, value);
        } else if (matchKey(text, "Original-Address:", value)) {
            copyBounded(info->OriginalAddress, sizeof info->OriginalAddress, value);
        } else if (matchKey(text, "Dsn-Original-Recipient:", value)) {
            return stepFor(replaceText(info->DsnOriginalRecipient, value));
        } else if (matchKey(text, "Dsn-Notify:", value)) {
            info->DsnNotify = leadingNumber(value);
        }
        return LineStep::Next;
    };
    return readBlock(file, info, info->Recipient, onLine, RcpFreeRecipientInfo);
}
