// Raw IMAP4 exchanges a peer's conformance suite relies on, one table: embedded
// messages and digests, folded parameters, addresses with comments, groups
// and routes, flag updates, LSUB parents, atoms and an empty access list,
// each command's answer matched as it comes off the socket.
#include "services/foldergate/tests/foldergate_fixture.h"

namespace {

// Adds nothing to InboxTest but a suite name of its own. The script names its files with a counter
// that starts at 1, and the table uses the same numbers as message sequence numbers, so the INBOX
// directory has to be empty when the test begins. A new message belongs at the end of MESSAGES:
// one put in the middle would shift the number in each later FETCH, STORE and SEARCH row. Both
// SELECT rows expect 13 EXISTS and change with the list.
class Exchanges : public fgtest::InboxTest {};

// argv: port, INBOX directory. Writes the messages as the receiver stores
// them, then plays the table on two raw connections; prints FAIL lines.
const char* kExchangeTable = R"PY(
import os, re, socket, sys
port, inbox = int(sys.argv[1]), sys.argv[2]

INNER = ('From: inner@example.org\r\nSubject: inner\r\nMessage-ID: <inner@example.org>\r\n\r\n'
         'inner body\r\n')
INNER_MULTI = ('Subject: inner2\r\nContent-Type: multipart/mixed; boundary=in\r\n\r\n--in\r\n'
               'Content-Type: text/plain\r\n\r\nfirst\r\n--in\r\nContent-Type: text/plain\r\n\r\n'
               'second\r\n--in--\r\n')
# Parts without a Content-Type are messages; a blank pads the second delimiter.
DIGEST = ('Subject: digest of the week\r\nContent-Type: multipart/digest; boundary="dg"\r\n\r\n'
          'preamble\r\n--dg\r\n\r\nFrom: Ann <ann@example.org>\r\nSubject: first\r\n\r\n'
          'first body\r\n--dg \r\n\r\nFrom: bob@example.net\r\nSubject: second\r\n\r\n'
          'second body\r\nline two\r\n--dg\r\nContent-Type: text/plain\r\n\r\n'
          'an explicit text part\r\n--dg--\r\n')
FIRST_HEADER = 'From: Ann <ann@example.org>\r\nSubject: first\r\n\r\n'
SECOND_HEADER = 'From: bob@example.net\r\nSubject: second\r\n\r\n'
MESSAGES = [
    # 1, 2: the whole body is one attached message.
    'From: outer@example.org\r\nSubject: outer\r\nMessage-ID: <outer@example.org>\r\n'
    'Content-Type: message/rfc822\r\n\r\n' + INNER,
    'Subject: outer2\r\nContent-Type: message/RFC822\r\n\r\n' + INNER_MULTI,
    # 3: a boundary parameter folded inside its quotes.
    'Subject: folded\r\nContent-Type: multipart/mixed; boundary="foo\r\n bar"\r\n\r\n'
    '--foo bar\r\nContent-Type: text/plain\r\n\r\npart one\r\n--foo bar\r\n'
    'Content-Type: text/plain\r\n\r\npart two\r\n--foo bar--\r\n',
    # 4: comments in and after addresses, no Message-ID.
    'From: <user-from (comment)@ (comment) example.org>\r\nTo: user-to@example.org (Ann To)\r\n'
    'Subject: comments\r\n\r\nbody\r\n',
    'Subject: five\r\n\r\nfive body\r\n',
    'Subject: six\r\n\r\nsix body\r\n',
    'Subject: seven\r\n\r\nseven body\r\n',
    # 8-10, 13: groups, source routes, empty Sender and Reply-To.
    'Date: Sat, 01 Feb 2007 01:02:03 +0200\r\nFrom: user@domain (Real Name)\r\n'
    'To: group: g1@d1.org, g2@d2.org;, group2: g3@d3.org;\r\nCc: group:;\r\nSubject: groups\r\n'
    '\r\nbody\r\n',
    'From: <@route.example:user@domain.example>\r\nSubject: route\r\n\r\nbody\r\n',
    'From: Ann <ann@example.org>\r\nSender: \r\nReply-To:\r\nSubject: empty\r\n\r\nbody\r\n',
    # 11, 12: a digest, attached and as the whole body.
    'From: outer@example.org\r\nSubject: forwarded digest\r\n'
    'Content-Type: message/rfc822\r\n\r\n' + DIGEST,
    DIGEST,
    'From: "The Team": a@b.example, "Carl C" <c@d.example>;, '
    '<@r1.example,@r2.example:e@f.example>\r\nTo: undisclosed-recipients:;\r\n'
    'Reply-To: (nobody)\r\nSubject: more\r\n\r\nbody\r\n',
]
def stuff(text):
    lines = text.split('\r\n')
    return '\r\n'.join('.' + l if l.startswith('.') else l for l in lines) + '.\r\n'
for n, text in enumerate(MESSAGES, 1):
    with open(os.path.join(inbox, 'B%010d.MSG' % n), 'wb') as f:
        f.write(stuff(text).encode())

class Raw:
    def __init__(self):
        self.s = socket.create_connection(('127.0.0.1', port), timeout=20)
        self.buf = b''
        self.tag = 0
        self.line()
    def line(self):
        while b'\r\n' not in self.buf:
            data = self.s.recv(65536)
            if not data: raise EOFError(self.buf)
            self.buf += data
        line, self.buf = self.buf.split(b'\r\n', 1)
        line += b'\r\n'
        m = re.search(rb'\{(\d+)\}\r\n$', line)
        if m:
            count = int(m.group(1))
            while len(self.buf) < count:
                self.buf += self.s.recv(65536)
            line += self.buf[:count]
            self.buf = self.buf[count:]
            line += self.line()
        return line
    def command(self, text):
        self.tag += 1
        tag = 't%d' % self.tag
        self.s.sendall((tag + ' ' + text + '\r\n').encode())
        out = b''
        while True:
            l = self.line()
            out += l
            if l.startswith(tag.encode() + b' '):
                return out.decode('latin-1'), tag

def lit(label, data):
    return re.escape(label) + r' \{%d\}\r\n' % len(data) + re.escape(data)

STATUS_FLAGS = r'\\Answered \\Flagged \\Deleted \\Seen \\Draft'
ENVELOPE_4 = (r'ENVELOPE \(NIL "comments" ' + r'\(\(NIL NIL "user-from" "example.org"\)\) ' * 3 +
              r'\(\("Ann To" NIL "user-to" "example.org"\)\) NIL NIL NIL NIL\)')
def exact(label, text):
    return re.escape(label + ' ' + text)
def addresses(*members):
    return '(' + ''.join('(%s)' % m for m in members) + ')'
REAL = addresses('"Real Name" NIL "user" "domain"')
ROUTE = addresses('NIL "@route.example" "user" "domain.example"')
ANN = addresses('"Ann" NIL "ann" "example.org"')
GROUPS = addresses('NIL NIL "group" NIL', 'NIL NIL "g1" "d1.org"', 'NIL NIL "g2" "d2.org"',
                   'NIL NIL NIL NIL', 'NIL NIL "group2" NIL', 'NIL NIL "g3" "d3.org"',
                   'NIL NIL NIL NIL')
TEAM = addresses('NIL NIL "The Team" NIL', 'NIL NIL "a" "b.example"',
                 '"Carl C" NIL "c" "d.example"', 'NIL NIL NIL NIL',
                 'NIL "@r1.example,@r2.example" "e" "f.example"')
UNDISCLOSED = addresses('NIL NIL "undisclosed-recipients" NIL', 'NIL NIL NIL NIL')
def envelope(date, subject, sender, to='NIL', cc='NIL'):
    return '(%s "%s" %s %s NIL NIL NIL)' % (date, subject, ' '.join([sender] * 3 + [to]), cc)
def message(size, subject, sender, inner, lines):
    return '("MESSAGE" "RFC822" NIL NIL NIL "7BIT" %d %s %s %d)' % (
        size, envelope('NIL', subject, sender), inner, lines)
def text(subtype, size, lines):
    return '("TEXT" "%s" ("CHARSET" "US-ASCII") NIL NIL "7BIT" %d %d)' % (subtype, size, lines)
DIGEST_BODY = ('(' + message(57, 'first', ANN, text('PLAIN', 10, 0), 3) +
               message(63, 'second', addresses('NIL NIL "bob" "example.net"'),
                       text('PLAIN', 21, 1), 4) + text('plain', 21, 0) + ' "digest")')
# (connection, case, command, patterns that must match, patterns that must not)
TABLE = [
    ('a', 'login', 'LOGIN alice pw', [r'OK'], []),
    ('b', 'login', 'LOGIN alice pw', [r'OK'], []),
    ('a', 'select', 'SELECT INBOX', [r'\* 13 EXISTS'], []),
    ('b', 'select', 'SELECT INBOX', [r'\* 13 EXISTS'], []),
    # An attached message as the whole body: part 1 is all of it.
    ('a', 'rfc822 BODY[1] is the embedded message', 'FETCH 1 (BODY.PEEK[1])',
     [lit('BODY[1]', INNER)], []),
    ('a', 'rfc822 size as BODYSTRUCTURE says', 'FETCH 1 (BODYSTRUCTURE)',
     [r'BODYSTRUCTURE \("MESSAGE" "RFC822" NIL NIL NIL "7BIT" %d \(' % len(INNER)], []),
    ('a', 'rfc822 1.HEADER', 'FETCH 1 (BODY.PEEK[1.HEADER])',
     [lit('BODY[1.HEADER]', INNER.split('\r\n\r\n')[0] + '\r\n\r\n')], []),
    ('a', 'rfc822 1.TEXT', 'FETCH 1 (BODY.PEEK[1.TEXT])', [lit('BODY[1.TEXT]', 'inner body\r\n')],
     []),
    ('a', 'rfc822 1.HEADER.FIELDS', 'FETCH 1 (BODY.PEEK[1.HEADER.FIELDS (Subject)])',
     [lit('BODY[1.HEADER.FIELDS (Subject)]', 'Subject: inner\r\n\r\n')], []),
    ('a', 'rfc822 1.1 of a one-part message', 'FETCH 1 (BODY.PEEK[1.1])',
     [lit('BODY[1.1]', 'inner body\r\n')], []),
    ('a', 'rfc822 1.2 of a multipart', 'FETCH 2 (BODY.PEEK[1.2] BODY.PEEK[1.1.MIME])',
     [lit('BODY[1.2]', 'second'), lit('BODY[1.1.MIME]', 'Content-Type: text/plain\r\n\r\n')], []),
    ('a', 'rfc822 1.3 does not exist', 'FETCH 2 (BODY.PEEK[1.3])', [r'BODY\[1\.3\] NIL'], []),
    # Folded parameters.
    ('a', 'folded boundary', 'FETCH 3 (BODYSTRUCTURE)',
     [r'BODYSTRUCTURE \(\("TEXT" "plain" .*"7BIT" 8 0 .*\)\("TEXT" "plain" .*"7BIT" 8 0 .*\) '
      r'"mixed" \("BOUNDARY" "foo bar"\)'], []),
    ('a', 'folded boundary part 2', 'FETCH 3 (BODY.PEEK[2])', [lit('BODY[2]', 'part two')], []),
    # Comments in addresses; no Message-ID.
    ('a', 'envelope without comments or id', 'FETCH 4 (ENVELOPE)', [ENVELOPE_4], []),
    ('a', 'SEARCH FROM an address with comments', 'SEARCH FROM user-from@example.org',
     [r'\* SEARCH 4\r\n'], []),
    ('a', 'SEARCH FROM does not see comments', 'SEARCH FROM comment', [r'OK'], [r'\* SEARCH \d']),
    ('a', 'SEARCH TO the comment that names', 'SEARCH TO "Ann To"', [r'\* SEARCH 4\r\n'], []),
    ('a', 'envelope with a Message-ID', 'FETCH 1 (ENVELOPE)', [r'"<outer@example\.org>"\)'], []),
    # Groups keep their members between markers; routes and empty fields.
    ('a', 'envelope with groups', 'FETCH 8 (ENVELOPE)',
     [exact('ENVELOPE', envelope('"Sat, 01 Feb 2007 01:02:03 +0200"', 'groups', REAL, GROUPS,
                                 addresses('NIL NIL "group" NIL', 'NIL NIL NIL NIL')))], []),
    ('a', 'SEARCH TO a group member', 'SEARCH TO g3@d3.org', [r'\* SEARCH 8\r\n'], []),
    ('a', 'SEARCH TO a group name', 'SEARCH TO group2', [r'\* SEARCH 8\r\n'], []),
    ('a', 'envelope with a source route', 'FETCH 9 (ENVELOPE)',
     [exact('ENVELOPE', envelope('NIL', 'route', ROUTE))], []),
    ('a', 'SEARCH FROM the route', 'SEARCH FROM route.example', [r'\* SEARCH 9\r\n'], []),
    ('a', 'empty Sender and Reply-To are From', 'FETCH 10 (ENVELOPE)',
     [exact('ENVELOPE', envelope('NIL', 'empty', ANN))], []),
    ('a', 'groups in From, routes of two hops', 'FETCH 13 (ENVELOPE)',
     [exact('ENVELOPE', envelope('NIL', 'more', TEAM, UNDISCLOSED))], []),
    # A digest's parts without a Content-Type are messages.
    ('a', 'digest structure', 'FETCH 12 (BODY)', [exact('BODY', DIGEST_BODY)], []),
    ('a', 'attached digest structure', 'FETCH 11 (BODY)',
     [exact('BODY', message(294, 'digest of the week', 'NIL', DIGEST_BODY, 22))], []),
    ('a', 'digest BODYSTRUCTURE', 'FETCH 11 (BODYSTRUCTURE)',
     [r'^\* 11 FETCH \(BODYSTRUCTURE \("MESSAGE" "RFC822" [^\r]* \(\("MESSAGE" "RFC822" NIL '
      r'NIL NIL "7BIT" 57 \(NIL "first" [^\r]*\("MESSAGE" "RFC822" NIL NIL NIL "7BIT" 63 [^\r]* '
      r'"digest" \("BOUNDARY" "dg"\)\) 22 NIL NIL NIL\)\)\r\n'], []),
    ('a', 'sections of an attached digest',
     'FETCH 11 (BODY.PEEK[1.1.HEADER] BODY.PEEK[1.1.TEXT] BODY.PEEK[1.2.HEADER] '
     'BODY.PEEK[1.2.TEXT] BODY.PEEK[1.3] BODY.PEEK[1.1.MIME] BODY.PEEK[1.1.1])',
     [lit('BODY[1.1.HEADER]', FIRST_HEADER) + ' ' + lit('BODY[1.1.TEXT]', 'first body') + ' ' +
      lit('BODY[1.2.HEADER]', SECOND_HEADER) + ' ' +
      lit('BODY[1.2.TEXT]', 'second body\r\nline two') + ' ' +
      lit('BODY[1.3]', 'an explicit text part') + ' ' + lit('BODY[1.1.MIME]', '\r\n') + ' ' +
      lit('BODY[1.1.1]', 'first body') + r'\)'], []),
    ('a', 'sections of a digest', 'FETCH 12 (BODY.PEEK[1] BODY.PEEK[2.HEADER] BODY.PEEK[2.1])',
     [lit('BODY[1]', FIRST_HEADER + 'first body') + ' ' + lit('BODY[2.HEADER]', SECOND_HEADER) +
      ' ' + lit('BODY[2.1]', 'second body\r\nline two')], []),
    # A folder without entries still has its ACL line.
    ('a', 'GETACL without entries', 'GETACL INBOX', [r'^\* ACL INBOX\r\nt\d+ OK'], []),
    # \Seen set by a fetch comes back in the same response.
    ('a', 'BODY[] carries the new FLAGS', 'FETCH 5 (BODY[])',
     [r'\* 5 FETCH \(BODY\[\] \{\d+\}\r\n[^\r]*\r\n\r\nfive body\r\n FLAGS \(\\Seen( \\Recent)?\)\)'],
     []),
    ('a', 'FLAGS asked before BODY[HEADER]', 'FETCH 6 (FLAGS BODY[HEADER])',
     [r'\* 6 FETCH \(FLAGS \(\\Seen( \\Recent)?\) BODY\[HEADER\]'], [r'FLAGS.*FLAGS']),
    ('a', 'RFC822.TEXT', 'FETCH 7 (RFC822.TEXT)', [r'RFC822\.TEXT \{\d+\}\r\n.*FLAGS \(\\Seen'],
     []),
    ('a', 'RFC822', 'FETCH 1 (RFC822)', [r'RFC822 \{\d+\}\r\n.*FLAGS \(\\Seen'], []),
    ('a', 'already seen: no FLAGS', 'FETCH 5 (BODY[])', [r'OK'], [r'FLAGS']),
    ('a', 'peek: no FLAGS', 'FETCH 2 (BODY.PEEK[])', [r'OK'], [r'FLAGS']),
    # A new keyword: FLAGS and PERMANENTFLAGS before the FETCH that shows it.
    ('a', 'STORE of a new keyword', 'STORE 1 +FLAGS (Hot)',
     [r'^\* FLAGS \(' + STATUS_FLAGS + r' Hot\)\r\n\* OK \[PERMANENTFLAGS \(' + STATUS_FLAGS +
      r' Hot \\\*\)\] [^\r]+\r\n\* 1 FETCH \(FLAGS \([^)]*Hot\)\)'], []),
    ('a', 'STORE of a known keyword', 'STORE 2 +FLAGS (Hot)', [r'\* 2 FETCH'], [r'\* FLAGS']),
    ('b', 'another session learns the keyword', 'NOOP',
     [r'\* FLAGS \(' + STATUS_FLAGS + r' Hot\)\r\n\* OK \[PERMANENTFLAGS'], []),
    # LSUB shows the way down to a subscribed folder.
    ('a', 'create', 'CREATE a/b/c', [r'OK'], []),
    ('a', 'subscribe', 'SUBSCRIBE a/b/c', [r'OK'], []),
    ('a', 'LSUB a/% shows the parent', 'LSUB "" a/%', [r'^\* LSUB \(\\Noselect\) "/" a/b\r\nt\d+ OK'],
     []),
    ('a', 'LSUB % shows the top', 'LSUB "" %', [r'^\* LSUB \(\\Noselect\) "/" a\r\nt\d+ OK'], []),
    ('a', 'LSUB a/b/% shows the folder', 'LSUB "" a/b/%', [r'^\* LSUB \([^)]*\) "/" a/b/c\r\nt\d+ OK'],
     [r'Noselect']),
    ('a', 'LSUB * shows the folder alone', 'LSUB "" *', [r'^\* LSUB \([^)]*\) "/" a/b/c\r\nt\d+ OK'],
     [r'Noselect']),
    ('a', 'LSUB reference a/', 'LSUB a/ %', [r'^\* LSUB \(\\Noselect\) "/" a/b\r\nt\d+ OK'], []),
    ('a', 'LIST unchanged', 'LIST "" a/%', [r'^\* LIST \(\\Noselect\) "/" a/b\r\nt\d+ OK'], []),
    # "}" is an atom character.
    ('a', 'closing brace in an atom', 'SELECT foo}', [r'^t\d+ NO '], [r'BAD']),
    ('a', 'closing brace in a folder name', 'CREATE x}', [r'^t\d+ OK'], []),
    ('a', 'and it lists', 'LIST "" x*', [r'\* LIST \([^)]*\) "/" x\}\r\n'], []),
]
clients = {'a': Raw(), 'b': Raw()}
checked = 0
for conn, case, command, must, mustnot in TABLE:
    text, tag = clients[conn].command(command)
    for pattern in must:
        if not re.search(pattern, text, re.S):
            print('FAIL %s: %r lacks %r' % (case, text[:600], pattern))
    for pattern in mustnot:
        if re.search(pattern, text, re.S):
            print('FAIL %s: %r has %r' % (case, text[:600], pattern))
    checked += 1
print('checked', checked)
)PY";

// The rows run in order and lean on each other. Messages 5, 6, 7 and 1 are first read with
// BODY.PEEK or structure items, or not at all, so that their later plain fetch is the one that
// sets \Seen and returns FLAGS; the second BODY[] of message 5 then has to return none. Storing
// Hot on message 1 introduces the keyword, message 2 must not announce it again, and connection b
// learns of it at its NOOP. The LSUB and LIST rows need the CREATE and SUBSCRIBE before them, and
// the x} listing needs its CREATE.
TEST_F(Exchanges, EachCommandGetsTheAnswerAPeerExpects) {
    // The server has to be up before the script runs, because both raw connections are opened, and
    // their greeting lines read, before the first row is sent. The messages are not there yet at
    // this point: the script writes the files into the INBOX directory itself, dot-stuffed and
    // closed by a line with a single dot, and does so before it connects. The SELECT rows
    // therefore also show that the running server picks up files that were put there after its
    // start.
    startServer();
    // The arguments become argv[1] and argv[2] in the script. The expected sizes are those of the
    // messages without dot-stuffing, and a part does not own the CRLF before its delimiter. The
    // first digest part is 29 + 16 + 2 bytes of header and 10 of body, so 57, with 3 line ends;
    // its text alone counts 10 bytes and 0 lines. The second is 42 + 21, so 63, with 4 line ends,
    // one of them inside the text. Changing a header or body in DIGEST means working these numbers
    // out again, along with the 294 and 22 of the attached copy.
    std::string out = python(kExchangeTable, {std::to_string(port_), inbox_});
    // A mismatch prints FAIL with the case name, up to 600 characters of the answer and the
    // pattern, then the table goes on, so one run can report several cases; the whole output
    // becomes the failure message. The word FAIL must therefore stay out of case names and other
    // prints. Patterns are searched with re.S, so a dot crosses line ends, but without re.M, so ^
    // matches only at the start of the whole answer. That is how '^\* ACL INBOX\r\nt\d+ OK' proves
    // that a single untagged line came before the tagged one.
    EXPECT_EQ(std::string::npos, out.find("FAIL")) << out;
    // Guards against a script that stopped early: an exception such as a socket time-out or a
    // closed connection may leave no FAIL line, but then the last print is never reached either.
    // The counter goes up once per row whether or not its patterns matched, so it tells that the
    // table was played to its end, not that it passed. The number is the length of TABLE, logins
    // and selects included, and has to be raised or lowered with each row added or removed.
    EXPECT_NE(std::string::npos, out.find("checked 52")) << out;
}

} // namespace
