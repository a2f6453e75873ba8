// FETCH end to end: imaplib with python's email package as the reference parser, curl, raw clients.
#include "services/foldergate/tests/foldergate_fixture.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <thread>

#include "services/foldergate/fetch.h"
#include "services/foldergate/message_structure.h"
#include "services/foldergate/tests/stored_text.h"

namespace {

using fgtest::ImapLine;
using fgtest::stuff;

// Builds a block of folded Received fields, two lines each, and stops at the first size of 12 KiB
// or more. No blank line ends it, so a caller can append further fields to the same header, as the
// corpus does with its Content-Type and the NUL test with its Subject.
std::string longHeader() {
    std::string header;
    // The bound is on the size, not on i; i only makes the relay names differ. The check runs
    // before each field, so the result passes 12 KiB by less than one field.
    for (int i = 0; header.size() < 12 * 1024; ++i)
        header += "Received: from relay" + std::to_string(i) +
                  ".example by mx.example;\r\n"
                  "\tSun, 13 Dec 2026 10:00:00 +0000\r\n";
    return header;
}

// Builds multiparts nested one inside the other, none of them closed. Each round ends one header,
// opens a boundary and leaves the next header to the following round: with levels = 2 the
// delimiters are --n0 and --n1, and the part after --n0 is the multipart whose boundary is n1.
std::string nestedLevels(int levels) {
    std::string text = "Subject: deep\r\n";
    for (int i = 0; i < levels; ++i)
        text += "Content-Type: multipart/mixed; boundary=n" + std::to_string(i) + "\r\n\r\n--n" +
                std::to_string(i) + "\r\n";
    // The part opened last has no fields of its own; the leading CRLF here is the blank line that
    // ends its empty header, and leaf is its body.
    return text + "\r\nleaf\r\n";
}

// The corpus: real shapes and broken ones (unstuffed text).
std::vector<std::string> corpus() {
    // The order matters to callers: a text's index plus one is its message number once seeded, the
    // curl test takes corpus()[1] by position, and the reference check's total of 19 counts the
    // parts of exactly these seven texts.
    return {
        // Plain, with lines that begin with dots.
        "From: Alice Example <alice@example.com>\r\nTo: bob@example.com, "
        "\"Carol C\" <carol@example.org>\r\nSubject: plain\r\nDate: Sun, 13 Dec 2026 10:00:00 "
        "+0000\r\nMessage-ID: <plain@example.com>\r\n\r\n.hidden\r\n..two\r\nbody\r\n.\r\n",
        // multipart/alternative inside multipart/mixed, preamble and epilogue.
        "From: a@example.com\r\nTo: b@example.com\r\nSubject: nested\r\nMessage-ID: "
        "<nested@example.com>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
        "boundary=\"outer\"\r\n\r\npreamble\r\n--outer\r\nContent-Type: multipart/alternative; "
        "boundary=inner\r\n\r\n--inner\r\nContent-Type: text/plain; "
        "charset=us-ascii\r\n\r\nplain part\r\n.dot line\r\n--inner\r\nContent-Type: "
        "text/html\r\n\r\n<p>html</p>\r\n--inner--\r\n--outer\r\nContent-Type: "
        "application/octet-stream; name=\"x.bin\"\r\nContent-Transfer-Encoding: "
        "base64\r\nContent-Disposition: attachment; filename=\"x.bin\"\r\n\r\nAAECAwQ=\r\n"
        "--outer--\r\nepilogue\r\n",
        // message/rfc822 with its own multipart.
        "From: c@example.com\r\nSubject: forward\r\nMessage-ID: <fwd@example.com>\r\n"
        "Content-Type: multipart/mixed; boundary=b1\r\n\r\n--b1\r\n\r\nsee attached\r\n--b1\r\n"
        "Content-Type: message/rfc822\r\n\r\nFrom: d@example.com\r\nTo: e@example.com\r\n"
        "Subject: inner\r\nContent-Type: multipart/mixed; boundary=b2\r\n\r\n--b2\r\n"
        "Content-Type: text/plain\r\n\r\nfirst\r\n--b2\r\nContent-Type: image/gif\r\n\r\n"
        "R0lG\r\n--b2--\r\n--b1--\r\n",
        // 8-bit text.
        "From: f@example.com\r\nSubject: 8bit\r\nContent-Type: text/plain; "
        "charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n\xC3\xA9t\xC3\xA9 "
        "\xE2\x82\xAC\r\n",
        // Broken MIME: no closing delimiter.
        "From: g@example.com\r\nSubject: broken\r\nContent-Type: multipart/mixed; "
        "boundary=zz\r\n\r\n--zz\r\n\r\none\r\n--zz\r\nContent-Type: text/html\r\n\r\n"
        "<b>two</b>\r\n",
        // A 12 KiB header with the Content-Type last.
        longHeader() + "From: h@example.com\r\nSubject: long header\r\nContent-Type: "
                       "multipart/mixed; boundary=q\r\n\r\n--q\r\nContent-Type: text/plain\r\n\r\n"
                       "after the long header\r\n--q--\r\n",
        // A header without a body.
        "From: i@example.com\r\nSubject: no body\r\nMessage-ID: <nobody@example.com>",
    };
}

// Joins two helpers to the inbox fixture: one writes messages to the folder as files, the other
// reads the memory peak of the server process. The tests here seed first and start the server
// after, so the messages are there when it comes up.
class Fetch : public fgtest::InboxTest {
  protected:
    // Seeds the messages as B0000000001.MSG ... in order.
    std::vector<std::string> seed(const std::vector<std::string>& texts) {
        // The names are returned in message order so that a test can find, replace, truncate or
        // delete the file behind a message number, or derive the name of its parse cache. names[0]
        // belongs to message 1.
        std::vector<std::string> names;
        for (size_t i = 0; i < texts.size(); ++i) {
            char name[32];
            // The number is zero-padded to ten digits, so sorting by name and sorting by number
            // agree. The name takes 15 characters and a terminator, well inside the buffer.
            std::snprintf(name, sizeof name, "B%010zu.MSG", i + 1);
            // The texts are given as a client should see them and stuffed only here, on the way to
            // disk. Sizes and literals expected by the tests are therefore those of the unstuffed
            // text, not of the file.
            mvtest::writeFile(inbox_ + "/" + name, stuff(texts[i]));
            names.push_back(name);
        }
        return names;
    }
    // Reads the kernel's high-water mark of resident memory for the server process. It is a peak,
    // so a buffer that has since been freed still shows; the difference of two readings is how far
    // the peak rose in between.
    long peakRssKb() {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        // The text after the six characters of the key is padding, a number and a unit; stol skips
        // the padding and stops at the unit, which is kB.
        while (std::getline(status, line))
            if (line.rfind("VmHWM:", 0) == 0)
                return std::stol(line.substr(6));
        // Reached when the status file cannot be read or has no such line.
        return -1;
    }
};

// The reference check: every section python's email package identifies.
const char* kReference = R"PY(
import imaplib, sys, email, re, os
from email import policy
port, inbox = int(sys.argv[1]), sys.argv[2]
names = sys.argv[3:]

def unstuff(data):
    assert data.endswith(b'\r\n.\r\n') or data == b'.\r\n'
    lines = data[:-3].split(b'\r\n')
    return b'\r\n'.join(l[1:] if l.startswith(b'.') else l for l in lines)

# A small reader of FETCH responses: atoms, strings, literals, lists.
def parse(parts):
    tokens = []
    for p in parts:
        if isinstance(p, tuple):
            tokens.append(('text', p[0]))
            tokens.append(('literal', p[1]))
        else:
            tokens.append(('text', p))
    items, stack = [], []
    cur = items
    for kind, value in tokens:
        if kind == 'literal':
            cur.append(value)
            continue
        pos = 0
        while pos < len(value):
            c = value[pos:pos+1]
            if c in b' ':
                pos += 1
            elif c == b'(':
                stack.append(cur); cur.append([]); cur = cur[-1]; pos += 1
            elif c == b')':
                cur = stack.pop(); pos += 1
            elif c == b'"':
                end = pos + 1; out = b''
                while value[end:end+1] != b'"':
                    if value[end:end+1] == b'\\': end += 1
                    out += value[end:end+1]; end += 1
                cur.append(out); pos = end + 1
            elif c == b'{':
                pos = value.index(b'}', pos) + 1
            else:
                m = re.match(rb'[^ ()"]+(\[[^\]]*\])?(<\d+>)?', value[pos:])
                cur.append(m.group(0)); pos += len(m.group(0))
    return items

def fetch(c, n, what):
    typ, data = c.fetch(str(n), what)
    assert typ == 'OK', (typ, data)
    res = parse(data)
    # res: [seq, [k, v, k, v...]]
    kv = res[1]
    return {kv[i].upper(): kv[i+1] for i in range(0, len(kv), 2)}

fails = []
def check(cond, what):
    if not cond:
        fails.append(what)

def leaf_size_lines(bs):
    # body-type-1part: type subtype params id desc enc size [lines]
    return bs[6]

def walk(msg, prefix, out):
    # IMAP part numbers of every part python finds.
    if msg.is_multipart():
        for i, sub in enumerate(msg.get_payload(), 1):
            number = prefix + str(i)
            out.append((number, sub))
            if sub.get_content_type() == 'message/rfc822':
                inner = sub.get_payload()[0]
                out.append((number + '.HEADER', inner))
                if inner.is_multipart():
                    walk(inner, number + '.', out)
            elif sub.is_multipart():
                walk(sub, number + '.', out)
    return out

def structure_at(bs, number):
    node = bs
    for k in number.split('.'):
        k = int(k)
        if isinstance(node[0], list):
            node = node[k - 1]
        elif node[0].upper() == b'MESSAGE' and node[1].upper() == b'RFC822':
            inner = node[8]
            node = inner[k - 1] if isinstance(inner[0], list) else inner
        else:
            node = node
    return node

c = imaplib.IMAP4('127.0.0.1', port)
c.login('alice', 'pw')
c.select('INBOX')
count = 0
for n, name in enumerate(names, 1):
    raw = unstuff(open(os.path.join(inbox, name), 'rb').read())
    msg = email.message_from_bytes(raw, policy=policy.compat32)
    got = fetch(c, n, '(BODY.PEEK[] BODY.PEEK[HEADER] BODY.PEEK[TEXT] RFC822.SIZE ENVELOPE BODYSTRUCTURE)')
    check(got[b'BODY[]'] == raw, f'{name} BODY[]')
    head, sep, text = raw.partition(b'\r\n\r\n')
    if sep:
        check(got[b'BODY[HEADER]'] == head + sep, f'{name} HEADER')
        check(got[b'BODY[TEXT]'] == text, f'{name} TEXT')
    else:
        check(got[b'BODY[HEADER]'] == raw, f'{name} HEADER without body')
        check(got[b'BODY[TEXT]'] == b'', f'{name} TEXT without body')
    check(int(got[b'RFC822.SIZE']) == len(raw), f'{name} RFC822.SIZE')
    env = got[b'ENVELOPE']
    subject = msg['Subject']
    check(env[1] == (subject.encode() if subject else b'NIL'), f'{name} subject {env[1]}')
    mid = msg['Message-ID']
    check(env[9] == (mid.encode() if mid else b'NIL'), f'{name} message-id {env[9]}')
    frm = email.utils.getaddresses([msg['From'] or ''])
    if frm and frm[0][1]:
        check(env[2][0][2] + b'@' + env[2][0][3] == frm[0][1].encode(), f'{name} from')
    to = email.utils.getaddresses([msg['To'] or ''])
    if msg['To']:
        check([a[2] + b'@' + a[3] for a in env[5]] == [a[1].encode() for a in to], f'{name} to')
    bs = got[b'BODYSTRUCTURE']
    for number, part in walk(msg, '', []):
        if number.endswith('.HEADER'):
            got = fetch(c, n, f'(BODY.PEEK[{number}])')
            body = got[f'BODY[{number}]'.encode()]
            check(email.message_from_bytes(body).items() == part.items(), f'{name} {number}')
            count += 1
            continue
        got = fetch(c, n, f'(BODY.PEEK[{number}] BODY.PEEK[{number}.MIME])')
        body = got[f'BODY[{number}]'.encode()]
        mime = got[f'BODY[{number}.MIME]'.encode()]
        check(mime.endswith(b'\r\n') and
              email.message_from_bytes(mime).items() == part.items(), f'{name} {number}.MIME')
        node = structure_at(bs, number)
        if not part.is_multipart() and part.get_content_type() != 'message/rfc822':
            payload = part.get_payload().encode('ascii', 'surrogateescape')
            check(body == payload, f'{name} [{number}] {body[:40]} != {payload[:40]}')
            check(int(node[6]) == len(payload), f'{name} [{number}] size')
            if node[0].upper() == b'TEXT':
                check(int(node[7]) == payload.count(b'\r\n'), f'{name} [{number}] lines')
            check(node[1].lower() == part.get_content_subtype().encode(), f'{name} [{number}] subtype')
        count += 1
    count += 1
c.logout()
print('\n'.join('FAIL ' + f for f in fails))
print('checked', count)
)PY";

// Runs the reference script over the corpus twice. The script unstuffs each file itself, lets
// python's email package find the parts, gives them IMAP numbers, and compares each section, size,
// line count and subtype with the server's answer. Between the runs the parse caches are damaged,
// so the second run shows that answers do not depend on them.
TEST_F(Fetch, EverySectionPythonFindsIsByteExact) {
    std::vector<std::string> names = seed(corpus());
    startServer();
    // The script takes the port, the folder and then the file names; it numbers the names from 1
    // and fetches by that number, so they must stay in the order seed returned.
    std::vector<std::string> args = {std::to_string(port_), inbox_};
    args.insert(args.end(), names.begin(), names.end());
    std::string out = python(kReference, args);
    EXPECT_EQ(std::string::npos, out.find("FAIL")) << out;
    // The total guards against a script that stops early or finds fewer parts, neither of which
    // prints FAIL. Each message counts one, and so does each entry of the walk: 1 for the plain
    // text, 5 for the nested one (1, 1.1, 1.2, 2), 6 for the forward (1, 2, 2.HEADER, 2.1, 2.2),
    // then 1, 3, 2 and 1, which makes 19.
    EXPECT_NE(std::string::npos, out.find("checked 19\n")) << out;
    // A cache beside each fetched message; damaged or foreign ones are
    // ignored and rewritten, with the same answers.
    for (const std::string& name : names)
        EXPECT_FALSE(mvtest::readFile(inbox_ + "/" + foldergate::ParseCacheName(name)).empty())
            << name;
    // Two kinds of damage take turns: caches at even indexes lose their second half, those at odd
    // indexes keep their length but have four bytes overwritten at offset 56. The replace needs a
    // cache of at least 56 bytes and throws on a shorter one.
    for (size_t i = 0; i < names.size(); ++i) {
        std::string path = inbox_ + "/" + foldergate::ParseCacheName(names[i]);
        std::string bytes = mvtest::readFile(path);
        mvtest::writeFile(path, i % 2 == 0 ? bytes.substr(0, bytes.size() / 2)
                                           : bytes.replace(56, 4, "\x07\x07\x07\x07"));
        // Only the modification time is moved, one hour ahead; UTIME_OMIT leaves the access time
        // alone. The damaged cache is then newer than its message, so its age gives no reason to
        // pass it over and the content has to.
        timespec future[2] = {{0, UTIME_OMIT}, {time(nullptr) + 3600, 0}};
        utimensat(AT_FDCWD, path.c_str(), future, 0);
    }
    // Comparing the whole output covers both the failures and the total, so a part that went
    // missing on the second run would show as well.
    std::string again = python(kReference, args);
    EXPECT_EQ(out, again);
}

} // namespace

namespace {

// Sends twenty FETCH commands in one go over the corpus and two extremely deep messages, reading
// nothing until all are sent. Each must complete with OK, also where a message lacks the section
// asked for, such as BODY[9.9.9], and the session must still answer afterwards.
TEST_F(Fetch, HostileMessagesAndPipelinedSectionsAreAnsweredAndTheServerStays) {
    std::vector<std::string> texts = corpus();
    // This becomes message 8: ten thousand multiparts, each inside the one before. A parser that
    // used a stack frame per level would be strained here.
    texts.push_back(nestedLevels(10000));
    std::string rfc822Nest = "Subject: nest\r\n";
    // Message 9 nests by message/rfc822 instead. Each blank line ends one header and starts the
    // embedded message, whose own header begins with the Subject line and is continued by the
    // Content-Type of the next round.
    for (int i = 0; i < 5000; ++i)
        rfc822Nest += "Content-Type: message/rfc822\r\n\r\nSubject: level\r\n";
    texts.push_back(rfc822Nest + "\r\nend\r\n");
    seed(texts);
    startServer();
    ImapLine client(port_, 60);
    ASSERT_EQ("", login(client));
    ASSERT_NE(std::string::npos, client.command("s SELECT INBOX").find("FLAGS"));
    client.until("s");
    std::string batch;
    int tags = 0;
    for (const char* section : {"BODY.PEEK[]",
                                "BODY[HEADER]",
                                "BODY[TEXT]",
                                "BODY[1]",
                                "BODY[1.MIME]",
                                "BODY[2]",
                                "BODY[2.1]",
                                "BODY[2.HEADER]",
                                "BODY[2.TEXT]",
                                "BODY[9.9.9]",
                                "BODY[1.1.1.1.1.1]",
                                "BODY[HEADER.FIELDS (Subject)]<5.3>",
                                "BODYSTRUCTURE",
                                "BODY",
                                "ENVELOPE",
                                "RFC822",
                                "RFC822.HEADER",
                                "RFC822.TEXT",
                                "FAST",
                                "FULL"})
        batch += "f" + std::to_string(++tags) + " FETCH 1:* " + section + "\r\n";
    // The batch goes out as one write, so commands wait in the server's input while it is still
    // answering earlier ones.
    client.send(batch);
    // Replies are read in the order the tags were sent, so an answer out of turn fails. On failure
    // only the last 300 bytes of a reply are shown, since a reply holds data of nine messages.
    for (int i = 1; i <= tags; ++i) {
        std::string reply = client.until("f" + std::to_string(i));
        ASSERT_NE(std::string::npos, reply.find("f" + std::to_string(i) + " OK FETCH completed"))
            << i << ": " << reply.substr(reply.size() > 300 ? reply.size() - 300 : 0);
    }
    client.send("z NOOP\r\n");
    std::string noop = client.until("z");
    EXPECT_NE(std::string::npos, noop.find("z OK NOOP completed\r\n")) << noop;
}

} // namespace

namespace {

// Embedded messages nested past the bound: every part written as
// message/rfc822 carries its envelope, body and line count; the innermost,
// not split out, is a leaf of another type.
TEST_F(Fetch, AnEmbeddedMessagePastTheNestingBoundIsALeaf) {
    // The top message's subject differs from that of the embedded ones, so that counting the
    // envelopes with subject level leaves the outer message out.
    std::string text = "Subject: top\r\n";
    for (int i = 0; i < 70; ++i)
        text += "Content-Type: message/rfc822\r\n\r\nSubject: level\r\n";
    // The first CRLF ends the innermost header, which has a Subject and no Content-Type, and end
    // is its body.
    seed({text + "\r\nend\r\n"});
    startServer();
    ImapLine client(port_);
    ASSERT_EQ("", login(client));
    client.send("s SELECT INBOX\r\n");
    client.until("s");
    for (const char* item : {"BODYSTRUCTURE", "BODY"}) {
        client.send(std::string("f FETCH 1 ") + item + "\r\n");
        std::string reply = client.until("f");
        // Types compare ignoring case.
        std::transform(reply.begin(), reply.end(), reply.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Counts occurrences that do not overlap, in the reply already turned to lower case, so
        // the text looked for must be lower case too. It must not be empty either, or the search
        // would never advance.
        auto count = [&](const std::string& what) {
            size_t n = 0;
            for (size_t at = 0; (at = reply.find(what, at)) != std::string::npos; at += what.size())
                ++n;
            return n;
        };
        EXPECT_GT(count("\"message\" \"rfc822\""), 10u) << reply;
        // An embedded message's envelope starts with NIL for the absent date and then the subject.
        // Equal counts mean that no part is written as message/rfc822 without the envelope that a
        // client's parser expects after it.
        EXPECT_EQ(count("\"message\" \"rfc822\""), count("(nil \"level\" ")) << reply;
        // Nesting stops once and there is one chain of messages, so exactly one part may appear
        // under the substitute type.
        EXPECT_EQ(1u, count("\"application\" \"octet-stream\"")) << reply;
        EXPECT_NE(std::string::npos, reply.find("f ok fetch completed")) << reply;
    }
}

// Part numbers start at 1: a 0 anywhere in one is a syntax error, and the
// session goes on.
TEST_F(Fetch, PartNumberZeroIsASyntaxError) {
    seed({"Subject: one\r\n\r\nbody\r\n"});
    startServer();
    ImapLine client(port_);
    ASSERT_EQ("", login(client));
    client.send("s SELECT INBOX\r\n");
    client.until("s");
    // The zero is tried alone, before MIME and HEADER, after and before a valid number, and
    // doubled, so a check of the first digit or of the first number alone would not pass.
    for (const char* section :
         {"BODY[0]", "BODY[0.MIME]", "BODY.PEEK[0.HEADER]", "BODY[1.0]", "BODY[0.1]", "BODY[00]"}) {
        client.send(std::string("f FETCH 1 ") + section + "\r\n");
        std::string reply = client.until("f");
        // Position 0 means the error comes first, with no untagged data before it.
        EXPECT_EQ(0u, reply.find("f BAD FETCH syntax error")) << section << ": " << reply;
    }
    // The same connection then fetches part 1. The message is not a multipart, so part 1 is its
    // whole body: body and CRLF, six octets.
    client.send("f FETCH 1 BODY[1]\r\n");
    std::string first = client.until("f");
    EXPECT_NE(std::string::npos, first.find("BODY[1] {6}\r\nbody\r\n")) << first;
    EXPECT_NE(std::string::npos, first.find("f OK FETCH completed")) << first;
}

// Two sessions hold the same mailbox open. The first runs a table of commands over partial ranges,
// \Seen, UID and bad input; the second then has to be told of the flag that the first one set.
TEST_F(Fetch, PartialsSeenUidOrderAndOtherSessionsLearnOfSeen) {
    seed({"Subject: one\r\n\r\n0123456789abcdef\r\n", "Subject: two\r\n\r\nsecond\r\n"});
    startServer();
    ImapLine a(port_), b(port_);
    ASSERT_EQ("", login(a));
    ASSERT_EQ("", login(b));
    // The first session must select before the second: it is the one shown \Recent in the table,
    // while the second session's update at the end carries \Seen alone.
    a.send("s SELECT INBOX\r\n");
    a.until("s");
    b.send("s SELECT INBOX\r\n");
    b.until("s");
    // The cases run in order on one session and build on each other: p5 peeks and leaves \Seen
    // unset, p7 reads the text and sets it, and p8 sees it stay. Likewise p10 proves that the
    // RFC822.PEEK of p9 left message 2 unseen.
    struct Case {
        // The first word is the tag; the loop takes it from here to know where the reply ends.
        const char* Command;
        // The reply must begin with this text, so a case may stop after a literal's size. Sizes
        // follow from the 18 octets of message 1's text: from offset 4 there are 14 left though
        // 100 are asked for, and from offset 100 there are none, which gives an empty literal and
        // not an error.
        std::string Expected;
    } cases[] = {
        {"p1 FETCH 1 BODY.PEEK[]<0.10>", "* 1 FETCH (BODY[]<0> {10}\r\nSubject: o)\r\n"},
        {"p2 FETCH 1 BODY.PEEK[TEXT]<4.100>",
         "* 1 FETCH (BODY[TEXT]<4> {14}\r\n456789abcdef\r\n)\r\n"},
        {"p3 FETCH 1 BODY.PEEK[TEXT]<100.5>", "* 1 FETCH (BODY[TEXT]<100> {0}\r\n)\r\n"},
        {"p4 FETCH 1 BODY.PEEK[TEXT]<0.0>", "* 1 FETCH (BODY[TEXT]<0> {0}\r\n)\r\n"},
        {"p5 FETCH 1 (FLAGS BODY.PEEK[TEXT])", "* 1 FETCH (FLAGS (\\Recent) BODY[TEXT] {18}\r\n"},
        {"p6 UID FETCH 1:* (FLAGS)", "* 1 FETCH (UID "},
        // \Seen is set before the response is written: its FLAGS show it.
        {"p7 FETCH 1 (FLAGS BODY[TEXT])", "* 1 FETCH (FLAGS (\\Seen \\Recent) BODY[TEXT] {18}\r\n"},
        {"p8 FETCH 1 FLAGS", "* 1 FETCH (FLAGS (\\Seen \\Recent))\r\n"},
        {"p9 FETCH 2 RFC822.PEEK", "* 2 FETCH (RFC822 {24}\r\n"},
        {"p10 FETCH 2 FLAGS", "* 2 FETCH (FLAGS (\\Recent))\r\n"},
        {"p11 FETCH 4294967296 FLAGS", "p11 BAD FETCH invalid message sequence set\r\n"},
        {"p12 FETCH 1 BODY[]<4294967296.1>", "p12 BAD FETCH syntax error - remaining text is "},
        {"p13 FETCH 1 (ALL)", "p13 BAD FETCH invalid item name ALL\r\n"},
        {"p14 FETCH 5:3,9 FLAGS", "p14 OK FETCH completed\r\n"},
        {"p15 FETCH 1 BODY[HEADER.FIELDS (To Subject)]",
         "* 1 FETCH (BODY[HEADER.FIELDS (To Subject)] {16}\r\nSubject: one\r\n\r\n)\r\n"},
    };
    for (const Case& c : cases) {
        a.send(std::string(c.Command) + "\r\n");
        std::string tag = std::string(c.Command).substr(0, std::string(c.Command).find(' '));
        std::string reply = a.until(tag);
        EXPECT_EQ(0u, reply.find(c.Expected)) << c.Command << ": " << reply;
        // The final status is taken from the expected text: a case that expects BAD must end with
        // a tagged BAD, any other with OK. So p14 ends OK although the mailbox has two messages
        // and its set names none of them.
        EXPECT_NE(
            std::string::npos,
            reply.find(tag + (c.Expected.find(" BAD ") == std::string::npos ? " OK" : " BAD")))
            << reply;
    }
    // The other session learns of \Seen at its next command.
    b.send("n NOOP\r\n");
    std::string noop = b.until("n");
    EXPECT_NE(std::string::npos, noop.find("* 1 FETCH (FLAGS (\\Seen))\r\n")) << noop;
}

// Fetches a small message with curl and one of 30 MB with imaplib, compares both byte for byte
// with their unstuffed texts, and bounds how far the server's memory peak rises during the large
// one.
TEST_F(Fetch, CurlAndALargeMessageStreamByteExactInBoundedMemory) {
    std::string big = "Subject: big\r\n\r\n";
    std::string line;
    // Eighty letters and CRLF make a line of 82 bytes.
    for (int i = 0; i < 80; ++i)
        line += static_cast<char>('a' + i % 26);
    line += "\r\n";
    // A dot is put before a line when the size so far divides by 7, so that some lines need
    // stuffing. The header is 16 bytes, so the first line starts at 16 without a dot and the
    // second at 98 = 14 * 7 with one; from there it is each fourth line.
    while (big.size() < 30u * 1000 * 1000)
        big += (big.size() % 7 == 0 ? "." : "") + line;
    std::vector<std::string> names = seed({corpus()[1], big});
    startServer();
    std::string uid;
    {
        ImapLine client(port_);
        ASSERT_EQ("", login(client));
        client.send("s SELECT INBOX\r\nu FETCH 1 UID\r\n");
        client.until("s");
        std::string reply = client.until("u");
        ASSERT_EQ(0u, reply.find("* 1 FETCH (UID ")) << reply;
        // The text before the number, "* 1 FETCH (UID ", is 15 characters long, and the number
        // runs up to the closing parenthesis.
        uid = reply.substr(15, reply.find(')') - 15);
    }
    // curl fetches by UID.
    std::string out, err;
    ASSERT_EQ(0, mvtest::runProgramWithin(
                     {"/usr/bin/curl", "-s", "-S", "--max-time", "60",
                      "imap://alice:pw@127.0.0.1:" + std::to_string(port_) + "/INBOX;UID=" + uid},
                     90000, &out, &err))
        << err;
    // The nested message has a line that begins with a dot, so equality also shows that the dot
    // added for storage is not sent.
    EXPECT_EQ(corpus()[1], out);
    // Read after the login and the small fetch, so that their memory is already in the baseline
    // and only the large fetch lies between the two readings.
    long before = peakRssKb();
    std::string digest = python(R"PY(
import imaplib, sys, hashlib
c = imaplib.IMAP4('127.0.0.1', int(sys.argv[1]))
c.login('alice', 'pw')
c.select('INBOX')
typ, data = c.fetch('2', '(BODY.PEEK[])')
print(hashlib.sha256(data[0][1]).hexdigest(), len(data[0][1]))
c.logout()
)PY",
                                {std::to_string(port_)});
    // The expected value is computed from the stored file: the closing dot line is cut off and one
    // leading dot is dropped from each line that has one. Both scripts print a hash and a length,
    // which keeps 30 MB out of a failure message.
    std::string expected = python(R"PY(
import sys, hashlib
data = open(sys.argv[1], 'rb').read()[:-3]
data = b'\r\n'.join(l[1:] if l.startswith(b'.') else l for l in data.split(b'\r\n'))
print(hashlib.sha256(data).hexdigest(), len(data))
)PY",
                                  {inbox_ + "/" + names[1]});
    EXPECT_EQ(expected, digest);
    // Both readings are in kB, so the limit is 32 MiB.
    EXPECT_LT(peakRssKb() - before, 32 * 1024);
}

} // namespace

namespace {

// Once a literal's size is announced, that many octets are owed. When the file turns out shorter,
// the session has to end, as anything sent in place of the missing octets would be read as message
// text. The test also follows two caches: one without a message, which goes, and one whose message
// changed, which goes too.
TEST_F(Fetch, AShortCopyEndsTheSessionAndOrphanCachesGo) {
    std::string lines;
    // 32768 lines of 1024 bytes are 33554432 bytes; the header's 14 bring the message to the
    // 33554446 octets expected in the literal below.
    for (int i = 0; i < 32 * 1024; ++i)
        lines += std::string(1022, 'x') + "\r\n";
    std::vector<std::string> names = seed({"Subject: s\r\n\r\n" + lines});
    // No message file has this number, so the cache belongs to nothing. It has to be gone after
    // the SELECT and the first FETCH.
    mvtest::writeFile(inbox_ + "/B0000000099.stc", "orphan");
    startServer();
    ImapLine client(port_);
    ASSERT_EQ("", login(client));
    client.send("s SELECT INBOX\r\nb FETCH 1 BODYSTRUCTURE\r\n");
    client.until("s");
    client.until("b");
    EXPECT_EQ("", mvtest::readFile(inbox_ + "/B0000000099.stc"));
    std::string cache = inbox_ + "/" + foldergate::ParseCacheName(names[0]);
    // Makes sure there was a cache, so that the empty read at the end of the test means it was
    // removed.
    EXPECT_FALSE(mvtest::readFile(cache).empty());
    // The file shrinks while its copy is under way (the client reads
    // nothing, so the server is held mid-message by the socket).
    client.send("f FETCH 1 BODY.PEEK[]\r\n");
    // Only the first line is taken; the size in it was announced from the file while it was still
    // whole.
    std::string head = client.line();
    EXPECT_EQ("* 1 FETCH (BODY[] {33554446}\r\n", head);
    ASSERT_EQ(0, truncate((inbox_ + "/" + names[0]).c_str(), 100));
    // Reads what is left of the connection, the literal's partial data included, so the BYE is
    // searched for and not expected at a fixed place.
    std::string rest = client.rest();
    EXPECT_NE(std::string::npos, rest.find("* BYE ")) << rest.substr(0, 200);
    EXPECT_EQ("", mvtest::readFile(cache));
}

} // namespace

namespace {

// Header fields and structures come from what the process and the session
// keep only while the file is the one they were read from.
TEST_F(Fetch, HeaderFieldsFollowTheMessageFileItself) {
    // One file name stands for four states in turn: the first text, a replacement read by a new
    // session, a replacement under an open session, and no file. The size is checked with the
    // fields because it differs between the texts: 22, 29 and 66 octets.
    std::vector<std::string> names = seed({"Subject: one\r\n\r\nbody\r\n"});
    startServer();
    const std::string path = inbox_ + "/" + names[0];
    const char* fetch = "f FETCH 1 (RFC822.SIZE BODY.PEEK[HEADER.FIELDS (Subject)])\r\n";
    // Opens a connection of its own on each call, so anything that survives from one call to the
    // next is kept by the process and not by the session. The result goes out through a pointer
    // because ASSERT_EQ returns without a value and needs a void function.
    auto session = [&](std::string* out) {
        ImapLine client(port_);
        ASSERT_EQ("", login(client));
        client.send("s SELECT INBOX\r\n");
        client.until("s");
        client.send(fetch);
        *out = client.until("f");
        client.send(fetch); // the second answer comes from memory
        EXPECT_EQ(*out, client.until("f"));
    };
    std::string first;
    session(&first);
    // The space after the number keeps a longer number that starts with 22 from matching. The 22
    // are 14 for the Subject line, 2 for the blank line and 6 for the body.
    EXPECT_NE(std::string::npos, first.find("RFC822.SIZE 22 ")) << first;
    EXPECT_NE(std::string::npos, first.find("Subject: one\r\n")) << first;

    // Replaced under its name (a new file, as every writer makes them).
    mvtest::writeFile(path + ".new", stuff("Subject: the second\r\n\r\nbody\r\n"));
    // The rename puts a different file under the old name in one step, so the server finds either
    // the old message or the new one and never a half-written one.
    ASSERT_EQ(0, rename((path + ".new").c_str(), path.c_str()));
    std::string second;
    session(&second);
    EXPECT_NE(std::string::npos, second.find("RFC822.SIZE 29 ")) << second;
    EXPECT_NE(std::string::npos, second.find("Subject: the second\r\n")) << second;

    // Replaced under a session that read it (POP3's status mark): the
    // session's own ring of structures does not outlive the file either.
    ImapLine client(port_);
    ASSERT_EQ("", login(client));
    client.send("s SELECT INBOX\r\n");
    client.until("s");
    const char* text = "t FETCH 1 (RFC822.SIZE BODY.PEEK[TEXT])\r\n";
    // This first read makes the session keep the structure of the present file; without it, the
    // replacement below would have nothing stale to be confused with.
    client.send(text);
    EXPECT_NE(std::string::npos, client.until("t").find("RFC822.SIZE 29 ")) << second;
    mvtest::writeFile(path + ".new", stuff("Subject: the second\r\nStatus: RO\r\n"
                                           "X-UIDL: B0000000001.MSG\r\n\r\nbody\r\n"));
    ASSERT_EQ(0, rename((path + ".new").c_str(), path.c_str()));
    client.send(text);
    // The two new fields move the body from offset 23 to 60. A structure kept from the old file
    // would cut the text at the wrong place and give the old size, so the whole reply is compared.
    EXPECT_EQ("* 1 FETCH (RFC822.SIZE 66 BODY[TEXT] {6}\r\nbody\r\n)\r\nt OK FETCH completed\r\n",
              client.until("t"));

    // Gone: not found, though its header is still kept.
    ASSERT_EQ(0, unlink(path.c_str()));
    client.send(fetch);
    std::string gone = client.until("f");
    // The header could still be answered from memory, but the message no longer exists, so no
    // field of it may appear before the NO.
    EXPECT_EQ(std::string::npos, gone.find("Subject")) << gone;
    EXPECT_NE(std::string::npos,
              gone.find("f NO FETCH completed but at least one message not found"))
        << gone;
}

} // namespace

namespace {

// Flags, UIDs and dates live in the index: a FETCH of only those reads no
// message file, parses nothing and answers even for files lost since the
// scan (the next scan removes them).
TEST_F(Fetch, IndexItemsOpenNoMessageFile) {
    // Three messages are indexed by the SELECT and their files then deleted. Items held in the
    // index are still answered for all three, whereas an item that needs the file is not.
    std::vector<std::string> names =
        seed({"Subject: one\r\n\r\nbody\r\n", "Subject: two\r\n\r\nbody\r\n",
              "Subject: three\r\n\r\nbody\r\n"});
    startServer();
    ImapLine client(port_);
    ASSERT_EQ("", login(client));
    client.send("s SELECT INBOX\r\n");
    client.until("s");
    for (const std::string& name : names)
        ASSERT_EQ(0, unlink((inbox_ + "/" + name).c_str())) << name;
    // The first two ask for index items only, by sequence number and by UID. FAST includes
    // RFC822.SIZE and so has to look at the message itself.
    for (const char* fetch :
         {"f FETCH 1:* (FLAGS UID INTERNALDATE)", "f UID FETCH 1:* FLAGS", "f FETCH 2 FAST"}) {
        client.send(std::string(fetch) + "\r\n");
        std::string reply = client.until("f");
        bool fast = std::string(fetch).find("FAST") != std::string::npos;
        // Responses are counted by how they begin: with FLAGS for the plain FETCH, with UID for
        // the UID FETCH. Each response has a single beginning, so the two loops do not count one
        // twice.
        size_t answered = 0;
        for (size_t at = reply.find("FETCH (FLAGS"); at != std::string::npos;
             at = reply.find("FETCH (FLAGS", at + 1))
            ++answered;
        for (size_t at = reply.find("FETCH (UID"); at != std::string::npos;
             at = reply.find("FETCH (UID", at + 1))
            ++answered;
        if (fast) {
            // RFC822.SIZE needs the message: it is not found.
            EXPECT_EQ(0u, answered) << reply;
            EXPECT_NE(std::string::npos, reply.find("f NO FETCH completed")) << reply;
            continue;
        }
        EXPECT_EQ(names.size(), answered) << fetch << "\n" << reply;
        EXPECT_NE(std::string::npos, reply.find("f OK ")) << reply;
    }
    for (const std::string& name : fgtest::namesIn(inbox_))
        EXPECT_EQ(std::string::npos, name.find(".stc")) << name; // nothing was parsed
    // The NOOP comes last because it makes the session notice the lost files; earlier, it would
    // have emptied the mailbox before the fetches.
    client.send("n NOOP\r\n");
    std::string noop = client.until("n");
    EXPECT_NE(std::string::npos, noop.find("* 0 EXISTS")) << noop;
}

} // namespace

namespace {

// A message of thousands of parts: its BODYSTRUCTURE and BODY go out in
// pieces across many writes, and say exactly what one piece would.
TEST_F(Fetch, AStructureOfManyPartsStreamsByteExact) {
    // The boundary is declared once here; the parts are appended below and the closing delimiter
    // follows the loop.
    std::string text = "Subject: many\r\nContent-Type: multipart/mixed; boundary=\"o\"\r\n\r\n";
    for (int i = 0; i < 4000; ++i) {
        text += "--o\r\n";
        // True for 7, 507 and so on up to 3507, so eight of the 4000 parts are embedded messages
        // with two alternatives each. They put nested lists at scattered places, and numbers in
        // the names make a lost, repeated or swapped part visible.
        if (i % 500 == 7)
            text += "Content-Type: message/rfc822\r\n\r\nSubject: inner " + std::to_string(i) +
                    "\r\nFrom: a@example.com\r\nContent-Type: multipart/alternative; "
                    "boundary=\"i\"\r\n\r\n--i\r\nContent-Type: text/plain\r\n\r\nx\r\n--i\r\n"
                    "Content-Type: text/html; name=\"n" +
                    std::to_string(i) + ".html\"\r\n\r\n<p>y</p>\r\n--i--\r\n";
        else
            text += "Content-Type: application/octet-stream; name=\"part" + std::to_string(i) +
                    "\"\r\nContent-Disposition: attachment; filename=\"p" + std::to_string(i) +
                    "\"\r\n\r\nbody " + std::to_string(i) + "\r\n";
    }
    text += "--o--\r\n";
    std::vector<std::string> names = seed({text});
    startServer();
    // The reference is made with the server's own parser and writer, called directly and into one
    // buffer. The comparison therefore tests the splitting across writes, not whether the
    // structure itself is right.
    std::string expected = "* 1 FETCH (";
    {
        int fd = open((inbox_ + "/" + names[0]).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        foldergate::MessageStructure structure;
        ASSERT_TRUE(foldergate::ParseMessageStructure(fd, 1, &structure));
        foldergate::ResponseBuffer whole;
        // The flag chooses the item: true writes BODYSTRUCTURE and false BODY, in the order in
        // which the command below asks for them.
        foldergate::WriteBodyStructureItem(whole, fd, structure, true);
        foldergate::WriteBodyStructureItem(whole, fd, structure, false);
        close(fd);
        // Requires a text of more than four turns, or the reply might go out whole and the test
        // would show nothing. A larger turn size needs more parts here.
        ASSERT_GT(whole.Text.size(), 4 * foldergate::kFetchTurnBytes);
        // Each item ends in a separator byte. The last one is dropped, as the closing parenthesis
        // follows in its place.
        expected += whole.Text.substr(0, whole.Text.size() - 1) + ")\r\n";
    }
    ImapLine client(port_, 60);
    ASSERT_EQ("", login(client));
    client.send("s SELECT INBOX\r\n");
    client.until("s");
    for (int round = 0; round < 2; ++round) { // parsed, then from the caches
        client.send("f FETCH 1 (BODYSTRUCTURE BODY)\r\n");
        std::string reply = client.until("f");
        ASSERT_NE(std::string::npos, reply.find("f OK FETCH completed")) << round;
        // Only the start is compared, because the tagged line follows the data. A plain truth
        // check keeps a mismatch from printing both long texts.
        EXPECT_TRUE(reply.compare(0, expected.size(), expected) == 0) << round;
    }
}

} // namespace

namespace {

// Every FETCH item that carries message bytes, for a message with NULs in its
// header fields, its boundary and its body: each answer holds no NUL (0x80 in
// its place, so sizes stay the file's), no address is cut short at one, and
// the multipart is one. Message 2 takes the streamed paths: a header and a body
// longer than one window.
const char* kNulItems = R"PY(
import imaplib, sys, re
port, texts = int(sys.argv[1]), sys.argv[2:]
expected = [open(t, 'rb').read().replace(b'\0', b'\x80') for t in texts]
fails = []
def check(ok, what):
    if not ok: fails.append(what)
c = imaplib.IMAP4('127.0.0.1', port); c.login('alice', 'pw'); c.select('INBOX')
def raw(data):
    return b''.join(b''.join(p) if isinstance(p, tuple) else p for p in data)
def literal(data, n):
    parts = [p for p in data if isinstance(p, tuple)]
    return parts[n - 1][1]
header = lambda m: m[:m.index(b'\r\n\r\n') + 4]
body = lambda m: m[m.index(b'\r\n\r\n') + 4:]
items = [
    # item, the literal's expected bytes (None: none to compare)
    ('BODY.PEEK[]', lambda m: m),
    ('BODY.PEEK[]<3.9000>', lambda m: m[3:9003]),
    ('BODY.PEEK[HEADER]', header),
    ('BODY.PEEK[TEXT]', body),
    ('BODY.PEEK[HEADER.FIELDS (Subject From)]', lambda m: b''.join(
        l + b'\r\n' for l in header(m).split(b'\r\n') if l.startswith((b'Subject:', b'From:'))) + b'\r\n'),
    ('BODY.PEEK[HEADER.FIELDS.NOT (To)]', lambda m: b''.join(
        l + b'\r\n' for l in header(m).split(b'\r\n')[:-2] if not l.startswith(b'To:')) + b'\r\n'),
    ('BODY.PEEK[1]', None),
    ('BODY.PEEK[1.MIME]', None),
    ('RFC822.HEADER', header),
    ('RFC822.TEXT', body),
    ('RFC822', lambda m: m),
    ('RFC822.SIZE', None),
    ('ENVELOPE', None),
    ('BODYSTRUCTURE', None),
    ('BODY', None),
]
for n, m in enumerate(expected, 1):
    for item, want in items:
        typ, data = c.fetch(str(n), '(' + item + ')')
        if typ != 'OK': fails.append(f'{n} {item}: {data}'); continue
        got = raw(data)
        check(b'\0' not in got, f'{n} {item}: a NUL in the answer')
        if want is not None:
            check(literal(data, 1) == want(m), f'{n} {item}: {literal(data, 1)[:200]!r}')
        if item == 'RFC822.SIZE':
            check(b'RFC822.SIZE %d' % len(m) in got, f'{n} size: {got!r}')
        if n == 1 and item == 'ENVELOPE':
            for part in (b'hello\x80world', b'Ann\x80Lee', b'"ann" "example.com"'):
                check(part in got, f'envelope {part!r}: {got!r}')
            check(b'"bo" "example.com"' not in got, f'an address cut at its NUL: {got!r}')
        if n == 1 and item in ('BODYSTRUCTURE', 'BODY'):
            check(re.search(rb'\(\("TEXT" "plain".*\)\("TEXT" "html".*\) "mixed"', got) is not None,
                  f'{item}: {got!r}')
        if n == 1 and item == 'BODY.PEEK[1]':
            check(literal(data, 1) == b'one\x80two', f'part 1: {literal(data, 1)!r}')
c.logout()
print('\n'.join('FAIL ' + f for f in fails))
print('done')
)PY";

// Seeds one small and one large message with NULs in them, lets the script compare the answers
// with copies in which 0x80 replaces each NUL, and then sends a NUL from the client's side.
TEST_F(Fetch, NulBytesNeverReachAnAnswer) {
    using namespace std::string_literals;
    // An array and not a pointer, so that sizeof covers the text beyond its embedded NULs. When
    // editing, keep digits from 0 to 7 away from right after a \0, since they would be read as
    // part of the same escape.
    const char kSmall[] =
        "From: \"Ann\0Lee\" <ann@example.com>\r\nTo: bob@example.com, bo\0b@example.com\r\n"
        "Subject: hello\0world\r\nContent-Type: multipart/mixed; boundary=\"b\0b\"\r\n"
        "\r\n--b\0b\r\nContent-Type: text/plain\r\n\r\none\0two\r\n--b\0b\r\n"
        "Content-Type: text/html\r\n\r\n<p>x</p>\r\n--b\0b--\r\n";
    // The explicit length carries the NULs into the string, less the terminator that the compiler
    // adds; built from the pointer alone, it would end after Ann.
    std::string small(kSmall, sizeof kSmall - 1);
    // The s suffix keeps the literal's full length. Without it, the text added would stop at the
    // first NUL, and the header would lose its end, the To field and the blank line.
    std::string large = longHeader() + "Subject: late\0field\r\nTo: t@example.com\r\n\r\n"s;
    for (int i = 0; large.size() < 40000; ++i)
        large += "line " + std::to_string(i) + "\0\0 of the body\r\n"s;
    seed({small, large});
    // The script gets paths of unstuffed copies, as a program argument cannot hold a NUL. The
    // first entry is left for the port, which is filled in once the server has started.
    std::vector<std::string> args = {"", root_->path() + "/1.txt", root_->path() + "/2.txt"};
    mvtest::writeFile(args[1], small);
    mvtest::writeFile(args[2], large);
    startServer();
    args[0] = std::to_string(port_);
    std::string out = python(kNulItems, args);
    EXPECT_EQ(std::string::npos, out.find("FAIL")) << out;
    // The script prints this as its last line, so it also fails a run that broke off with an
    // exception before it could print any FAIL.
    EXPECT_NE(std::string::npos, out.find("done")) << out;

    // A field name of the request holding a NUL would be echoed: refused.
    ImapLine client(port_);
    ASSERT_EQ("", login(client));
    client.send("s SELECT INBOX\r\n");
    client.until("s");
    client.send("f FETCH 1 BODY.PEEK[HEADER.FIELDS ({3}\r\n");
    // The request uses a synchronizing literal, so the client has to wait for the continuation
    // line before it sends the three announced bytes.
    ASSERT_EQ(0u, client.line().find("+ "));
    // The literal is a, NUL and b; the rest of the line closes the field list and the section. The
    // s suffix is needed for the NUL to be sent at all.
    client.send("a\0b)]\r\n"s);
    std::string reply = client.until("f");
    EXPECT_EQ(0u, reply.find("f BAD FETCH syntax error")) << reply;
    // A syntax error may quote the rest of the request, so the refusal itself is searched for the
    // NUL too.
    EXPECT_EQ(std::string::npos, reply.find('\0'));
}

} // namespace
