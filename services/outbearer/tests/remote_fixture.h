// remote_fixture.h - helper processes for the remote delivery tests: python
// peers (a DNS stub, SMTP peers) started from a script text, ready when they
// print "ready <port>", killed at the end (tests only).
#ifndef MERVANE_OUTBEARER_TESTS_REMOTE_FIXTURE_H
#define MERVANE_OUTBEARER_TESTS_REMOTE_FIXTURE_H

#include "services/outbearer/tests/outbearer_fixture.h"

#include <arpa/inet.h>

namespace obtest {

// An SMTP peer: argv host, port (0: any), modes (comma list: "enhanced",
// "dsn", "refuse" (554 greeting), "drop" (closes in the data), "rejectdata"
// (554 to the data), "close<n>" (closes a connection after its n-th 250 to
// the data), "busy<n>" (421 to a connection's MAIL after n messages), "max<n>"
// (452 4.5.3 "too many recipients" past n accepted in a transaction),
// "oldmax<n>" (the same as 552 5.5.3), "tmponce" (a "tmp..." address gets 451
// only the first time)), folder.
// Local parts "tmp..." get 451, "full..." 452 (mailbox full), "bad..." 550,
// others 250. Each message's
// data goes un-stuffed to msg<n>.eml; commands are logged to peer.log, each
// connection as "CONNECT".
constexpr const char* kSmtpPeer = R"(
import os, socket, sys, threading
host, port, modes, folder = sys.argv[1], int(sys.argv[2]), set(sys.argv[3].split(',')), sys.argv[4]
lock = threading.Lock()
count = [0]
refused = set()

def log(line):
    with lock, open(os.path.join(folder, 'peer.log'), 'a') as f:
        f.write(line + '\n')

def limit(prefix):
    for m in modes:
        if m.startswith(prefix) and m[len(prefix):].isdigit():
            return int(m[len(prefix):])
    return None

def session(c):
    f = c.makefile('rb')
    def send(text):
        c.sendall(text.encode() + b'\r\n')
    enh = 'enhanced' in modes
    log('CONNECT')
    accepted = 0
    if 'refuse' in modes:
        send('554 5.7.1 go away')
        c.close()
        return
    send('220 peer.test ESMTP')
    rcpts = []
    while True:
        line = f.readline()
        if not line:
            return
        cmd = line.decode('latin-1').rstrip('\r\n')
        up = cmd.upper()
        if up.startswith('EHLO'):
            ext = ['250-peer.test', '250-8BITMIME']
            if enh:
                ext.append('250-ENHANCEDSTATUSCODES')
            if 'dsn' in modes:
                ext.append('250-DSN')
            send('\r\n'.join(ext + ['250 SIZE 10000000']))
        elif up.startswith('HELO'):
            send('250 peer.test')
        elif up.startswith('MAIL'):
            if limit('busy') is not None and accepted >= limit('busy'):
                log('BUSY')
                send('421 4.3.2 too many messages, closing')
                c.shutdown(socket.SHUT_RDWR)
                c.close()
                return
            log('MAIL ' + cmd[10:])
            rcpts = []
            send('250 2.1.0 ok' if enh else '250 ok')
        elif up.startswith('RCPT'):
            address = cmd[cmd.index('<') + 1:cmd.index('>')]
            local = address.split('@')[0]
            if local.startswith('tmp') and not ('tmponce' in modes and address in refused):
                refused.add(address)
                reply = '451 4.3.0 try later' if enh else '451 try later'
            elif local.startswith('full'):
                reply = '452 4.2.2 mailbox full' if enh else '452 mailbox full'
            elif limit('max') is not None and len(rcpts) >= limit('max'):
                reply = '452 4.5.3 Too many recipients' if enh else '452 Too many recipients'
            elif limit('oldmax') is not None and len(rcpts) >= limit('oldmax'):
                reply = '552 5.5.3 Too many recipients' if enh else '552 Too many recipients'
            elif local.startswith('bad'):
                reply = '550 5.1.1 no such user' if enh else '550 no such user'
            else:
                reply = '250 2.1.5 ok' if enh else '250 ok'
                rcpts.append(address)
            log('RCPT ' + cmd[8:] + ' ' + reply[:3])
            send(reply)
        elif up == 'DATA':
            send('354 go ahead')
            data = b''
            while True:
                l = f.readline()
                if not l:
                    return
                if 'drop' in modes and data:
                    log('DROP')
                    c.shutdown(socket.SHUT_RDWR)
                    c.close()
                    return
                if l == b'.\r\n':
                    break
                data += l[1:] if l.startswith(b'.') else l
            with lock:
                count[0] += 1
                n = count[0]
            # Whole or absent: tests read the file once it exists.
            path = os.path.join(folder, 'msg%d.eml' % n)
            with open(path + '.tmp', 'wb') as out:
                out.write(data)
            os.rename(path + '.tmp', path)
            log('DATA %d %s' % (n, ','.join(rcpts)))
            if 'rejectdata' in modes:
                send('554 5.6.0 content refused' if enh else '554 content refused')
            else:
                send('250 2.0.0 queued' if enh else '250 queued')
                accepted += 1
                if limit('close') is not None and accepted >= limit('close'):
                    log('CLOSE')
                    c.shutdown(socket.SHUT_RDWR)
                    c.close()
                    return
        elif up == 'RSET':
            send('250 ok')
        elif up == 'QUIT':
            log('QUIT')
            send('221 bye')
            c.close()
            return
        else:
            send('500 what')

s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((host, port))
s.listen(64)
print('ready', s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    threading.Thread(target=session, args=(c,), daemon=True).start()
)";

// One python helper: its script, its output file and its pid.
class Helper {
  public:
    Helper() = default;
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    ~Helper() { stop(); }

    // Starts /usr/bin/python3 on the script with args; false (with the output
    // in *why) when it did not print "ready <port>" within 20 s.
    bool start(const std::string& folder, const std::string& name, const std::string& script,
               const std::vector<std::string>& args, std::string* why) {
        std::string path = folder + "/" + name + ".py";
        out_ = folder + "/" + name + ".out";
        mvtest::writeFile(path, script);
        std::vector<std::string> argv = {"/usr/bin/python3", path};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (std::string& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        int rc = posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            *why = "cannot run python3";
            return false;
        }
        for (int i = 0; i < 400; ++i) {
            std::string text = mvtest::readFile(out_);
            size_t at = text.find("ready ");
            if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
                port_ = std::atoi(text.c_str() + at + 6);
                return true;
            }
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(50000);
        }
        *why = mvtest::readFile(out_);
        return false;
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    int port() const { return port_; }
    std::string output() const { return mvtest::readFile(out_); }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string out_;
};

inline uint32_t ipv4(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// The hosts of a state as "preference name address..." lines.
inline std::vector<std::string> hostLines(const outbearer::DomainStateInfo& state) {
    std::vector<std::string> out;
    for (const outbearer::MxHost& host : state.Hosts) {
        std::string line = std::to_string(host.Preference) + " " + host.Host;
        if (host.Port != 0)
            line += ":" + std::to_string(host.Port);
        for (uint32_t a : host.Addresses) {
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &a, text, sizeof text);
            line += std::string(" ") + text;
        }
        out.push_back(line);
    }
    return out;
}

// The fields of a delivery report python's email package reads from a file:
// "subject ...", then "Action ...", "Status ...", "Diagnostic-Code ...",
// "Remote-MTA ..." per recipient, and "text ..." (the readable part, CRLF as "|").
inline std::string reportFields(const std::string& path) {
    std::string out, err;
    int status = mvtest::runProgramWithin({"/usr/bin/python3", "-c", R"(
import email, sys
from email import policy
raw = open(sys.argv[1], 'rb').read()
if raw.endswith(b'\r\n.\r\n'):
    raw = raw[:-3]
m = email.message_from_bytes(raw, policy=policy.compat32)
print('subject', m['Subject'])
for part in m.walk():
    kind = part.get_content_type()
    if kind == 'text/plain' and 'seen' not in globals():
        seen = True
        print('text', part.get_payload(decode=True).decode().replace('\r\n', '|').replace('\n', '|'))
    if kind == 'message/delivery-status':
        for block in part.get_payload():
            for key in ('Action', 'Status', 'Diagnostic-Code', 'Remote-MTA', 'Final-Recipient'):
                if block[key]:
                    print(key, ' '.join(block[key].split()))
)",
                                           path},
                                          60000, &out, &err);
    EXPECT_EQ(0, status) << err;
    return out;
}

// The message files of a folder (full paths), sorted.
inline std::vector<std::string> messageFiles(const std::string& folder) {
    std::vector<std::string> out;
    for (const std::string& name : listDir(folder))
        if (name.size() > 4 && name.substr(name.size() - 4) == ".MSG")
            out.push_back(folder + "/" + name);
    return out;
}

} // namespace obtest

#endif
