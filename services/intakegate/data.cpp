// Message data as it arrives: the end of the data as the client sent it,
// bare CRs and bare LFs alike made CR LF, lone leading dots doubled, and the stored form
// kept in memory up to 1 MiB and in an unnamed file of the queue after that
// (written a buffer at a time).
#include "services/intakegate/intakegate.h"
#include "platform/fd_io.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace intakegate {

namespace {

// Writes the spill buffer out. The pieces stored come a line or less at a
// time: one write each made a large message cost a system call per line.
void writeSpill(DataStream& data) {
    if (data.spillBuffer.empty() || data.spillFailed)
        return;
    if (!MvWriteAll(data.spillFd, data.spillBuffer.data(), data.spillBuffer.size())) {
        data.spillFailed = true;
        data.spillError = GetLastError();
    } else
        data.spilled += data.spillBuffer.size();
    data.spillBuffer.clear();
}

// Appends stored bytes: counted always, kept only while under the limit.
void store(Session* session, const char* bytes, size_t count) {
    DataStream& data = session->data;
    data.stored += count;
    if (session->MaxMessageSize != 0 && data.stored > session->MaxMessageSize)
        data.tooLarge = true;
    if (data.tooLarge || data.spillFailed)
        return; // read on to the end of the data, keeping nothing more
    size_t room = data.memory.size() < kMemoryDataLimit ? kMemoryDataLimit - data.memory.size() : 0;
    size_t here = count < room ? count : room;
    data.memory.append(bytes, here);
    if (here == count)
        return;
    if (data.spillFd < 0) {
        const char* folder = session->QueueDirectory != nullptr ? session->QueueDirectory : ".";
        data.spillFd = ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (data.spillFd < 0) {
            data.spillFailed = true;
            data.spillError = Win32FromErrno(errno);
            return;
        }
    }
    if (data.spillBuffer.capacity() < kSpillBufferSize)
        data.spillBuffer.reserve(kSpillBufferSize);
    data.spillBuffer.append(bytes + here, count - here);
    if (data.spillBuffer.size() >= kSpillBufferSize)
        writeSpill(data);
}

void put(Session* session, char c) {
    store(session, &c, 1);
}

void putText(Session* session, const char* text, size_t count) {
    store(session, text, count);
}

// A line break, stored as CR LF. Only CR LF as sent may be followed by the
// end marker: a bare CR and a bare LF are both repaired to CR LF and never
// end the data, so no line break a peer might read differently is kept.
void lineBreak(Session* session, bool asSent) {
    DataStream& data = session->data;
    putText(session, "\r\n", 2);
    data.lineAfterCrLf = asSent;
    data.at = DataStream::At::LineStart;
}

// One byte inside a line; a CR waits for the byte after it.
void inLine(Session* session, char c) {
    DataStream& data = session->data;
    if (c == '\r') {
        data.at = DataStream::At::Cr;
        return;
    }
    if (c == '\n') {
        lineBreak(session, false);
        return;
    }
    put(session, c);
    data.at = DataStream::At::InLine;
}

} // namespace

void BeginData(Session* session) {
    EndData(session);
    session->data = DataStream{};
    session->MessageSize = 0;
}

size_t FeedData(Session* session, const char* bytes, size_t count) {
    DataStream& data = session->data;
    size_t i = 0;
    while (i < count && !data.ended) {
        char c = bytes[i];
        bool taken = true; // false: c begins the next line and is read again there
        switch (data.at) {
        case DataStream::At::LineStart:
            if (c == '.') {
                data.dotAfterCrLf = data.lineAfterCrLf;
                data.at = DataStream::At::Dot;
            } else {
                inLine(session, c);
            }
            break;
        case DataStream::At::Cr:
            lineBreak(session, c == '\n');
            taken = c == '\n';
            break;
        case DataStream::At::Dot:
            if (c == '.') {
                // Stuffed by the client: kept as it came.
                putText(session, "..", 2);
                data.at = DataStream::At::InLine;
            } else if (c == '\r') {
                data.at = DataStream::At::DotCr;
            } else {
                // A lone leading dot is doubled so the stored form stays stuffed.
                putText(session, "..", 2);
                inLine(session, c);
            }
            break;
        case DataStream::At::DotCr:
            if (c == '\n' && data.dotAfterCrLf) {
                putText(session, ".\r\n", 3);
                data.ended = true;
                break;
            }
            // A "." line that does not end the data is stored stuffed.
            putText(session, "..", 2);
            lineBreak(session, c == '\n');
            taken = c == '\n';
            break;
        case DataStream::At::InLine: {
            // The run of plain bytes up to the next CR or LF is stored at once.
            size_t end = i;
            while (end < count && bytes[end] != '\r' && bytes[end] != '\n')
                ++end;
            if (end > i) {
                store(session, bytes + i, end - i);
                i = end;
                taken = false;
            } else {
                inLine(session, c);
            }
            break;
        }
        }
        if (taken)
            ++i;
    }
    session->MessageSize = data.stored;
    return i;
}

void FlushData(Session* session) {
    writeSpill(session->data);
}

void EndData(Session* session) {
    DataStream& data = session->data;
    if (data.spillFd >= 0)
        ::close(data.spillFd);
    data.spillFd = -1;
    data.spillBuffer.clear();
    data.spillBuffer.shrink_to_fit();
    data.memory.clear();
    data.memory.shrink_to_fit();
    std::free(session->readBuffer);
    session->readBuffer = nullptr;
}

} // namespace intakegate
