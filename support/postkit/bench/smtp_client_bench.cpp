// postkit_smtp_bench: messages per second through the SMTP client.
//
// Usage: postkit_smtp_bench --host H --port P --sessions S --messages M --size BYTES
// Sends M messages of BYTES body bytes over S connections (one thread and
// connection each) and prints, as its last line, messages_per_second=<n>.
// The server handle comes from the root in MERVANE_ROOT (time-outs, EHLO
// name); without an installed root the client's defaults are used.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "helmhub.h"
#include "postkit_smtp.h"

namespace {

struct Options {
    std::string host = "127.0.0.1";
    DWORD port = 25;
    int sessions = 1;
    int messages = 1000;
    size_t size = 4096;
};

void usage(FILE* out) {
    std::fprintf(out, "usage: postkit_smtp_bench --host H --port P --sessions S --messages M "
                      "--size BYTES\n");
}

// Options come in name and value pairs, so a name at the end without a value is refused, as is an
// unknown name. Text that is not a number reads as 0: that fails the final check for sessions and
// messages, while port and size are taken as they come. Help ends the process here with status 0.
bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            std::exit(0);
        }
        if (i + 1 >= argc)
            return false;
        const char* value = argv[++i];
        if (arg == "--host")
            o.host = value;
        else if (arg == "--port")
            o.port = static_cast<DWORD>(std::strtoul(value, nullptr, 10));
        else if (arg == "--sessions")
            o.sessions = std::atoi(value);
        else if (arg == "--messages")
            o.messages = std::atoi(value);
        else if (arg == "--size")
            o.size = std::strtoul(value, nullptr, 10);
        else
            return false;
    }
    return o.sessions > 0 && o.messages > 0;
}

// The message in transmission form, without its end-of-data line.
int messageFile(size_t bodySize) {
    std::string text = "From: bench@client.test\r\nTo: sink@peer.test\r\nSubject: bench\r\n\r\n";
    std::string line(78, 'x');
    // The body is made of whole 80-byte lines, so the size is rounded up: 4096 gives 52 lines, or
    // 4160 bytes, and 0 gives an empty body.
    for (size_t body = 0; body < bodySize; body += line.size() + 2)
        text += line + "\r\n";
    // An anonymous memory file gives the client a descriptor to read without disk speed entering
    // the result.
    int fd = memfd_create("bench-message", MFD_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return -1;
    return fd;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        usage(stderr);
        return 2;
    }
    ServerHandle* server = OpenMailServer(nullptr); // NULL: the client's defaults
    std::atomic<int> sent{0};
    std::atomic<int> failed{0};
    // Runs on each session's thread with its own connection and its own message file, since a
    // shared descriptor would share one read offset. Only the two atomic counters are written by
    // several threads.
    auto worker = [&](int count) {
        int file = messageFile(o.size);
        DWORD outcome = 0;
        char error[512];
        SmtpClientConnection* c = OpenSmtpConnection(server, nullptr, o.host.c_str(), nullptr,
                                                     o.port, &outcome, error, sizeof error);
        if (c == nullptr || file < 0) {
            std::fprintf(stderr, "postkit_smtp_bench: cannot connect: %s\n", error);
            // A session that cannot start counts its whole share as failed, which also makes the
            // exit status 1.
            failed += count;
            if (file >= 0)
                close(file);
            return;
        }
        SmtpRecipientInfo recipient{};
        recipient.Address = "sink@peer.test";
        for (int i = 0; i < count; ++i) {
            SmtpMessageInfo m{};
            m.ReversePath = "bench@client.test";
            m.MessageFile = file;
            m.AppendEndOfData = TRUE;
            m.Recipients = &recipient;
            // One file serves all of the session's messages, so its offset must be back at the
            // start before each send.
            lseek(file, 0, SEEK_SET);
            LONG result = SendSmtpMessage(c, &m);
            GlobalFree(m.FailedCommand);
            GlobalFree(m.ReplyText);
            GlobalFree(recipient.FailedCommand);
            GlobalFree(recipient.ReplyText);
            if (result == 1) {
                ++sent;
            } else {
                ++failed;
                // A negative result ends the session, and its messages not yet tried enter neither
                // count; other failures go on to the next message.
                if (result < 0)
                    break;
            }
        }
        CloseSmtpConnection(c);
        close(file);
    };

    // The measured time covers thread start, message building, connecting and closing as well as
    // the sends.
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    // The remainder goes to the first sessions, one message each: 10 messages over 4 sessions
    // become 3, 3, 2 and 2.
    for (int s = 0; s < o.sessions; ++s)
        threads.emplace_back(worker, o.messages / o.sessions + (s < o.messages % o.sessions));
    // The workers use the server handle and this function's locals by reference, so all must end
    // before the handle is closed.
    for (std::thread& t : threads)
        t.join();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (server != nullptr)
        CloseMailServer(server);
    std::printf("sent=%d failed=%d seconds=%.3f\n", sent.load(), failed.load(), seconds);
    std::printf("messages_per_second=%.1f\n", seconds > 0 ? sent.load() / seconds : 0.0);
    return failed.load() == 0 ? 0 : 1;
}
