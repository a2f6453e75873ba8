// Fuzz target of the IMAP4 request reader (assembly in fuzzer-split chunks, then the
// arguments) and of the message structure parser and its cache file (the same bytes
// as a stored message).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "services/foldergate/message_structure.h"
#include "services/foldergate/request_reader.h"

using namespace foldergate;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

// Takes every argument of a request; each is a copy within the request.
void parse(std::string text) {
    ImapRequest request;
    size_t size = text.size();
    request.Reset(std::move(text));
    std::string reply;
    if (!SplitTagAndCommand(request, reply)) {
        check(reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\r\n") == 0);
        return;
    }
    check(IsValidTag(request.Tag));
    for (unsigned taken = 0;; ++taken) {
        check(taken <= size); // every argument consumes at least one byte
        const char* error = nullptr;
        size_t length = 0;
        const char* value = NextArgument(request, &error, &length);
        if (value == nullptr)
            return;
        check(length <= size);
    }
}

// The bytes as a stored message: its structure stays within the file, its
// cache file reads back the same, and every part's body copies in full.
void parseMessage(const uint8_t* data, size_t size) {
    int fd = memfd_create("message", MFD_CLOEXEC);
    if (fd < 0)
        return;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return;
    }
    MessageStructure structure;
    check(ParseMessageStructure(fd, 7, &structure));
    check(!structure.Records.empty() && structure.Records.size() <= kMaxPartRecords);
    for (const PartRecord& record : structure.Records) {
        uint64_t end = uint64_t{record.Start} + record.Length;
        check(record.Start <= record.BodyStart && record.BodyStart <= end && end <= size);
        StoredTextCursor cursor;
        cursor.Fd = fd;
        cursor.Current = record.BodyStart;
        cursor.End = end;
        std::string out;
        while (!CopyStoredText(cursor, &out)) {
        }
        check(out.size() == record.BodySize);
    }
    MessageStructure loaded;
    std::string cache = EncodeStructureCache(structure);
    check(DecodeStructureCache(cache, size, 7, &loaded));
    check(EncodeStructureCache(loaded) == cache);
    // A damaged cache is refused or stays within the message.
    std::string damaged = cache;
    damaged[size % damaged.size()] ^= static_cast<char>(size | 1);
    if (DecodeStructureCache(damaged, size, 7, &loaded))
        for (const PartRecord& record : loaded.Records)
            check(uint64_t{record.Start} + record.Length <= size);
    close(fd);
}

} // namespace

// The first byte picks the state (before or after login) and the chunk sizes;
// the rest is what the client sends.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    parseMessage(data, size);
    RequestAssembler reader;
    bool authenticated = (data[0] & 1) != 0;
    reader.SetAuthenticated(authenticated);
    size_t limit = authenticated ? kRequestLimit : kPreLoginRequestLimit;
    size_t chunk = 1 + (data[0] >> 1);
    const char* input = reinterpret_cast<const char*>(data + 1);
    size_t length = size - 1;
    size_t at = 0;
    size_t lineEnds = 0;
    size_t answers = 0;
    size_t refusedLong = 0;
    struct : LiteralSink {
        void LiteralBytes(const char*, size_t length) override { check(length > 0); }
    } sink;
    for (;;) {
        ReadStep step = reader.Next();
        check(reader.Held() <= limit + kTagLimit + 1);
        if (step == ReadStep::NeedMore) {
            if (at >= length)
                break;
            size_t n = length - at < chunk ? length - at : chunk;
            for (size_t i = 0; i < n; ++i)
                lineEnds += input[at + i] == '\n';
            reader.Feed(input + at, n);
            at += n;
            // A read adds at most its chunk to what waits.
            check(reader.Pending() <= n + 65536);
            continue;
        }
        if (step == ReadStep::Continuation)
            continue;
        if (step == ReadStep::LiteralOffer) {
            // Streamed, dropped or refused, as the first byte says.
            if (data[0] & 2)
                reader.AcceptLiteral(&sink);
            else if (data[0] & 4)
                reader.AcceptLiteral(nullptr);
            else {
                reader.DeclineLiteral();
                ++answers;
            }
            continue;
        }
        ++answers;
        if (step == ReadStep::Request) {
            parse(reader.Take());
        } else {
            const std::string& refusal = reader.Refusal();
            check(refusal.size() > 6 && refusal.compare(refusal.size() - 2, 2, "\r\n") == 0);
            refusedLong += refusal.find("Command line too long") != std::string::npos;
            if (step == ReadStep::RefusedClose)
                break;
        }
    }
    // One answer per request: each needs a line end, but a line refused as
    // too long, answered before its end arrives.
    check(answers <= lineEnds + refusedLong);
    return 0;
}
