// Conversion between plain mail data and the SMTP transmission form, on
// buffers, open files and from file to file.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "basekit_internal.h"
#include "platform/fd_io.h"

namespace {

// Doubles the dot at the start of each line for SMTP and removes it again. The buffer functions do
// the work; the stream functions feed them blocks of this size, and the file functions run a
// stream function through copyConverted. A line-start flag is carried from block to block, so a
// line may begin at a block's edge; it must be TRUE before the first block. Unstuffing also looks
// at the following block to recognise the end-of-data line.
constexpr DWORD kBlock = 1024;

// Reads until the block is full or the source ends; -1 on error (last error set).
ssize_t readBlock(int fd, char* buffer, size_t size) {
    size_t got = 0;
    // Joins short reads, as pipes and sockets give them. A block that is not full therefore means
    // the end of the source, and DotUnstuffBuffer relies on this when a look-ahead of one or two
    // bytes marks the final line.
    while (got < size) {
        ssize_t n = ::read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            SetLastErrorFromErrno();
            return -1;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

bool validFd(HANDLE h) {
    // Sets the last error itself, so callers just return FALSE.
    if (h == INVALID_HANDLE_VALUE || BK_FD_FROM_HANDLE(h) < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

// Opens both files, runs the conversion and on failure removes the target,
// keeping the conversion's error.
template <typename Convert>
BOOL copyConverted(const char* sourcePath, const char* targetPath, Convert convert) {
    if (sourcePath == nullptr || targetPath == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The source is opened first, so a missing one leaves an existing target untouched.
    int in = ::open(sourcePath, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    // This empties an existing target before anything is read, so the two paths must name
    // different files. The mode 0600 applies only to a newly created file.
    int out = ::open(targetPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        SetLastErrorFromErrno();
        ::close(in);
        return FALSE;
    }
    BOOL ok = convert(BK_HANDLE_FROM_FD(in), BK_HANDLE_FROM_FD(out));
    ::close(in);
    // close can report a late write error, which counts as failure. It stands left of the && so
    // that the target is closed even when the conversion failed.
    if (::close(out) != 0 && ok) {
        SetLastErrorFromErrno();
        ok = FALSE;
    }
    if (!ok) {
        DWORD err = GetLastError();
        ::unlink(targetPath);
        SetLastError(err);
    }
    return ok;
}

} // namespace

extern "C" {

// outLength carries the capacity in and the bytes written out. With lineStart TRUE, the 6 bytes
// ".a\r\n.b" become the 8 bytes "..a\r\n..b".
BOOL DotStuffBuffer(const void* source, DWORD sourceLength, void* out, DWORD* outLength,
                    BOOL* lineStart) {
    if ((source == nullptr && sourceLength > 0) || outLength == nullptr || lineStart == nullptr ||
        (out == nullptr && *outLength > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* in = static_cast<const char*>(source);
    auto* o = static_cast<char*>(out);
    DWORD capacity = *outLength;
    // Wider than DWORD, because doubled dots could push the count past 32 bits.
    uint64_t written = 0;
    bool start = *lineStart != FALSE;
    for (DWORD i = 0; i < sourceLength; ++i) {
        char c = in[i];
        int copies = (start && c == '.') ? 2 : 1;
        for (int k = 0; k < copies; ++k) {
            // Counting goes on when the buffer is full, so the test after the loop sees the
            // overflow; out then holds only the beginning.
            if (written < capacity)
                o[written] = c;
            ++written;
        }
        // A bare LF also begins a new line; a CR alone does not.
        start = c == '\n';
    }
    if (written > capacity) {
        // Flag and length stay as they were, so the caller can retry the
        // same data with a larger buffer.
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    *outLength = static_cast<DWORD>(written);
    *lineStart = start ? TRUE : FALSE;
    return TRUE;
}

// Works in place, as w never overtakes r. lookAhead is the block that follows, or null at the end
// of the data.
void DotUnstuffBuffer(void* buffer, DWORD* length, const void* lookAhead, DWORD lookAheadLength,
                      BOOL* lineStart) {
    if (buffer == nullptr || length == nullptr || lineStart == nullptr)
        return;
    auto* b = static_cast<char*>(buffer);
    const auto* la = static_cast<const char*>(lookAhead);
    if (la == nullptr)
        lookAheadLength = 0;
    DWORD n = *length;
    DWORD r = 0;
    DWORD w = 0;
    bool start = *lineStart != FALSE;
    while (r < n) {
        char c = b[r];
        if (start && c == '.') {
            if (r == n - 1) {
                // "." ends the block; the block after it is exactly CRLF: this
                // is the end-of-data line, whose CRLF follows as data, so the
                // line break kept before it goes.
                if (lookAheadLength == 2 && la[0] == '\r' && la[1] == '\n' && w > 2)
                    w -= 2;
                // The dot is dropped whatever follows. With the flag cleared, the next block's
                // first byte is plain data, so a doubled dot split over two blocks leaves one dot.
                start = false;
                break;
            }
            if (r == n - 2 && b[r + 1] == '\r') {
                // With "a\r\n.\r" here and "\n" next, w goes from 3 back to 1 and the CR is stored
                // behind the a; the next block adds the LF, giving "a\r\n".
                if (lookAheadLength == 1 && la[0] == '\n' && w > 2)
                    w -= 2;
                b[w++] = '\r';
                start = false;
                break;
            }
            // When n is 2, n - 3 wraps to a huge value that r cannot equal, so b[r + 2] is not
            // read.
            if (r == n - 3 && b[r + 1] == '\r' && b[r + 2] == '\n')
                break; // the end-of-data line itself
            ++r;       // a stuffed dot: drop it and take the next byte as it is
            b[w++] = b[r++];
            start = false;
            continue;
        }
        b[w++] = c;
        ++r;
        start = c == '\n';
    }
    *length = w;
    *lineStart = start ? TRUE : FALSE;
}

BOOL DotStuffStream(HANDLE source, HANDLE target, BOOL appendEndOfData, DWORD* written) {
    if (written != nullptr)
        *written = 0;
    if (!validFd(source) || !validFd(target))
        return FALSE;
    int in = BK_FD_FROM_HANDLE(source);
    int out = BK_FD_FROM_HANDLE(target);
    char block[kBlock];
    // No byte yields more than two, so DotStuffBuffer cannot run out of room and its result needs
    // no check.
    char stuffed[2 * kBlock];
    BOOL lineStart = TRUE;
    DWORD total = 0;
    for (;;) {
        ssize_t n = readBlock(in, block, sizeof block);
        if (n < 0)
            return FALSE;
        if (n == 0)
            break;
        DWORD outLength = sizeof stuffed;
        DotStuffBuffer(block, static_cast<DWORD>(n), stuffed, &outLength, &lineStart);
        if (!MvWriteAll(out, stuffed, outLength))
            return FALSE;
        total += outLength;
        // Updated after each block, so after a failure it tells how much had already been written.
        if (written != nullptr)
            *written = total;
    }
    if (appendEndOfData) {
        // The final dot needs a line of its own, so data without a closing line break gets one
        // first. An empty source yields just ".\r\n".
        const char* tail = lineStart ? ".\r\n" : "\r\n.\r\n";
        size_t tailLength = std::strlen(tail);
        if (!MvWriteAll(out, tail, tailLength))
            return FALSE;
        total += static_cast<DWORD>(tailLength);
    }
    if (written != nullptr)
        *written = total;
    return TRUE;
}

BOOL DotUnstuffStream(HANDLE source, HANDLE target, DWORD* written) {
    if (written != nullptr)
        *written = 0;
    if (!validFd(source) || !validFd(target))
        return FALSE;
    int in = BK_FD_FROM_HANDLE(source);
    int out = BK_FD_FROM_HANDLE(target);
    char buffers[2][kBlock];
    char* current = buffers[0];
    char* next = buffers[1];
    ssize_t currentLength = readBlock(in, current, kBlock);
    if (currentLength < 0)
        return FALSE;
    // An empty source is an error here, while DotStuffStream accepts it.
    if (currentLength == 0) {
        SetLastError(ERROR_HANDLE_EOF);
        return FALSE;
    }
    BOOL lineStart = TRUE;
    DWORD total = 0;
    for (;;) {
        // Reads one block ahead, so that the current one is converted with its successor in view.
        ssize_t nextLength = readBlock(in, next, kBlock);
        if (nextLength < 0)
            return FALSE;
        DWORD length = static_cast<DWORD>(currentLength);
        DotUnstuffBuffer(current, &length, nextLength > 0 ? next : nullptr,
                         static_cast<DWORD>(nextLength), &lineStart);
        if (!MvWriteAll(out, current, length))
            return FALSE;
        total += length;
        if (written != nullptr)
            *written = total;
        if (nextLength == 0)
            return TRUE;
        // Only the pointers change places; the block just looked at becomes the current one
        // without another read.
        std::swap(current, next);
        currentLength = nextLength;
    }
}

BOOL CopyFileDotStuffed(const char* sourcePath, const char* targetPath, BOOL appendEndOfData) {
    return copyConverted(sourcePath, targetPath, [&](HANDLE in, HANDLE out) {
        DWORD written = 0;
        return DotStuffStream(in, out, appendEndOfData, &written);
    });
}

// An empty source file makes this fail with ERROR_HANDLE_EOF, and copyConverted then removes the
// target.
BOOL CopyFileDotUnstuffed(const char* sourcePath, const char* targetPath) {
    return copyConverted(sourcePath, targetPath, [](HANDLE in, HANDLE out) {
        DWORD written = 0;
        return DotUnstuffStream(in, out, &written);
    });
}

} // extern "C"
