// SEARCH end to end: imaplib against a python model over 10,000 generated messages.
#include "services/foldergate/tests/foldergate_fixture.h"

namespace {

using fgtest::ImapLine;

// The scripts and the tests below share the fixture's inbox folder and port: messages are written
// straight into the folder as files and then read back over IMAP.
class Search : public fgtest::InboxTest {};

// The generator writes the messages (stored form, internal dates through
// the files' times), sets flags and keywords with STORE, then runs the
// table of searches and compares each answer with the model's.
const char* kModel = R"PY(
import imaplib, sys, os, random, re, calendar, time
port, inbox, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
rnd = random.Random(7)
MONTHS = ['Jan','Feb','Mar','Apr','May','Jun','Jul','Aug','Sep','Oct','Nov','Dec']
DAYS = ['Mon','Tue','Wed','Thu','Fri','Sat','Sun']
people = ['alice', 'bob', 'carol', 'dave', 'Erin Smith', 'frank.x']
words = ['apple', 'Banana', 'cherry', 'delta', 'echo', 'foxtrot', 'golf', 'hotel']
msgs = []
for i in range(count):
    t = calendar.timegm((2019 + rnd.randint(0, 2), rnd.randint(1, 12), rnd.randint(1, 28),
                         rnd.randint(0, 23), rnd.randint(0, 59), 0))
    sent = time.gmtime(t - rnd.randint(0, 3 * 86400))
    date = '%d %s %d %02d:%02d:%02d +0100' % (sent.tm_mday, MONTHS[sent.tm_mon - 1], sent.tm_year,
                                              sent.tm_hour, sent.tm_min, sent.tm_sec)
    if rnd.random() < 0.7:
        date = DAYS[sent.tm_wday] + ', ' + date
    h = []
    if rnd.random() < 0.05:  # Subject after 9 KiB of Received lines
        h += ['Received: from relay%d.example by mx.example; %s' % (k, date) for k in range(160)]
    frm = rnd.choice(people)
    to = rnd.choice(people)
    h.append('From: %s <%s@example.com>' % (frm, frm.split()[0].lower()))
    h.append('To: %s@example.org' % to.split()[0].lower())
    if rnd.random() < 0.5:
        h.append('Cc: %s@example.net' % rnd.choice(people).split()[0].lower())
    subject = ' '.join(rnd.choice(words) for _ in range(3))
    h.append('Subject: ' + subject)
    if rnd.random() < 0.9:
        h.append('Date: ' + date)
    if rnd.random() < 0.3:
        h.append('X-Tag: %s' % rnd.choice(words))
    body = '\r\n'.join(' '.join(rnd.choice(words) for _ in range(rnd.randint(1, 12)))
                       for _ in range(rnd.randint(1, 40)))
    if rnd.random() < 0.2:
        body = '.dotted ' + body
    text = '\r\n'.join(h) + '\r\n\r\n' + body + '\r\n'
    stored = '\r\n'.join('.' + l if l.startswith('.') else l for l in text[:-2].split('\r\n')) + '\r\n.\r\n'
    name = 'A%010d.MSG' % (i + 1)
    with open(os.path.join(inbox, name), 'w', newline='') as f:
        f.write(stored)
    os.utime(os.path.join(inbox, name), (t, t))
    header = '\r\n'.join(h) + '\r\n'
    sentday = calendar.timegm((sent.tm_year, sent.tm_mon, sent.tm_mday, 0, 0, 0)) // 86400 if 'Date: ' in header else None
    msgs.append(dict(n=i + 1, header=header, body=body + '\r\n', size=len(text), day=t // 86400,
                     sent=sentday, flags=set(), kw=set()))
im = imaplib.IMAP4('127.0.0.1', port)
im.login('alice', 'pw')
im.select('INBOX')
uids = [int(x) for x in im.uid('SEARCH', 'ALL')[1][0].split()]
assert len(uids) == count, len(uids)
for m, u in zip(msgs, uids):
    m['uid'] = u
# Flags and keywords in groups, through STORE.
for flag in ['\\Seen', '\\Answered', '\\Flagged', '\\Deleted', '\\Draft', 'k1', 'k2']:
    chosen = [m for m in msgs if rnd.random() < 0.4]
    for k in range(0, len(chosen), 400):
        part = chosen[k:k + 400]
        typ, _ = im.uid('STORE', ','.join(str(m['uid']) for m in part), '+FLAGS.SILENT', '(%s)' % flag)
        assert typ == 'OK'
        for m in part:
            (m['flags'] if flag.startswith('\\') else m['kw']).add(flag.lower())

def day(text):
    d, mo, y = text.split('-')
    return calendar.timegm((int(y), MONTHS.index(mo.capitalize()) + 1, 1, 0, 0, 0)) // 86400 + int(d) - 1

def field(m, name):
    vals, cur = [], None
    for line in m['header'].split('\r\n'):
        if line[:1] in (' ', '\t') and cur is not None:
            vals[-1] += '\r\n' + line
        elif ':' in line:
            k, v = line.split(':', 1)
            cur = k
            vals.append(v.lstrip(' \t') if k.lower() == name.lower() else None)
    return [v for v in vals if v is not None]

def has(m, name, s):
    return any(s.lower() in v.lower() for v in field(m, name))

K = {
 'ALL': lambda m: True,
 'SEEN': lambda m: '\\seen' in m['flags'], 'UNSEEN': lambda m: '\\seen' not in m['flags'],
 'ANSWERED': lambda m: '\\answered' in m['flags'], 'UNANSWERED': lambda m: '\\answered' not in m['flags'],
 'FLAGGED': lambda m: '\\flagged' in m['flags'], 'UNFLAGGED': lambda m: '\\flagged' not in m['flags'],
 'DELETED': lambda m: '\\deleted' in m['flags'], 'UNDELETED': lambda m: '\\deleted' not in m['flags'],
 'DRAFT': lambda m: '\\draft' in m['flags'], 'UNDRAFT': lambda m: '\\draft' not in m['flags'],
 'RECENT': lambda m: True, 'OLD': lambda m: False, 'NEW': lambda m: '\\seen' not in m['flags'],
}
def key(q):
    return K[q]
cases = [
 ('ALL', K['ALL']), ('SEEN', K['SEEN']), ('UNSEEN', K['UNSEEN']), ('ANSWERED', K['ANSWERED']),
 ('UNANSWERED', K['UNANSWERED']), ('FLAGGED', K['FLAGGED']), ('UNFLAGGED', K['UNFLAGGED']),
 ('DELETED', K['DELETED']), ('UNDELETED', K['UNDELETED']), ('DRAFT', K['DRAFT']),
 ('UNDRAFT', K['UNDRAFT']), ('RECENT', K['RECENT']), ('OLD', K['OLD']), ('NEW', K['NEW']),
 ('KEYWORD k1', lambda m: 'k1' in m['kw']), ('UNKEYWORD K2', lambda m: 'k2' not in m['kw']),
 ('KEYWORD \\Seen', K['SEEN']), ('KEYWORD \\Recent', lambda m: False),
 ('KEYWORD nothere', lambda m: False), ('UNKEYWORD nothere', lambda m: True),
 ('BEFORE 1-Jul-2020', lambda m: m['day'] < day('1-Jul-2020')),
 ('ON 15-mar-2020', lambda m: m['day'] == day('15-Mar-2020')),
 ('SINCE 31-Feb-2020', lambda m: m['day'] >= day('31-Feb-2020')),
 ('SENTBEFORE 1-Jul-2020', lambda m: m['sent'] is not None and m['sent'] < day('1-Jul-2020')),
 ('SENTON 14-Mar-2020', lambda m: m['sent'] == day('14-Mar-2020')),
 ('SENTSINCE "1-Jan-2021"', lambda m: m['sent'] is not None and m['sent'] >= day('1-Jan-2021')),
 ('LARGER 1500', lambda m: m['size'] > 1500), ('SMALLER 400', lambda m: m['size'] < 400),
 ('FROM smith', lambda m: has(m, 'From', 'smith')), ('TO "BOB@"', lambda m: has(m, 'To', 'bob@')),
 ('CC carol', lambda m: has(m, 'Cc', 'carol')), ('SUBJECT "apple banana"', lambda m: has(m, 'Subject', 'apple banana')),
 ('HEADER X-Tag echo', lambda m: has(m, 'X-Tag', 'echo')), ('HEADER X-Ta echo', lambda m: False),
 ('HEADER X-Tag ""', lambda m: bool(field(m, 'X-Tag'))), ('BCC x', lambda m: False),
 ('BODY "hotel golf"', lambda m: 'hotel golf' in m['body'].lower()),
 ('TEXT relay7.example', lambda m: 'relay7.example' in (m['header'] + m['body']).lower()),
 ('BODY ".dotted"', lambda m: '.dotted' in m['body'].lower()),
 ('1:100,4000:3990,*', lambda m: m['n'] <= 100 or 3990 <= m['n'] <= 4000 or m['n'] == count),
 ('NOT SEEN FROM bob', lambda m: '\\seen' not in m['flags'] and has(m, 'From', 'bob')),
 ('FROM bob NOT SEEN', lambda m: '\\seen' not in m['flags'] and has(m, 'From', 'bob')),
 ('OR FLAGGED (KEYWORD k1 UNSEEN) NOT 5000:*', lambda m: ('\\flagged' in m['flags'] or ('k1' in m['kw'] and '\\seen' not in m['flags'])) and m['n'] < 5000),
 ('(OR (SEEN) (ANSWERED) (LARGER 1000))', lambda m: ('\\seen' in m['flags'] or '\\answered' in m['flags']) and m['size'] > 1000),
 ('NOT NOT NOT DRAFT', K['UNDRAFT']),
 ('CHARSET US-ASCII SUBJECT cherry', lambda m: has(m, 'Subject', 'cherry')),
]
uidlo, uidhi = msgs[200]['uid'], msgs[100]['uid']
cases.append(('UID %d:%d' % (uidlo, uidhi), lambda m: uidhi <= m['uid'] <= uidlo))
cases.append(('UID *', lambda m: m['n'] == count))
checked = 0
for q, f in cases:
    for uid in (False, True):
        typ, data = (im.uid('SEARCH', q) if uid else im.search(None, q))
        if typ != 'OK':
            print('FAIL', q, typ, data); continue
        got = [int(x) for x in (data[0] or b'').split()]
        want = [m['uid'] if uid else m['n'] for m in msgs if f(m)]
        if got != want:
            print('FAIL', 'UID' if uid else '', q, len(got), len(want), sorted(set(got) ^ set(want))[:5])
        checked += 1
errors = [('CHARSET', b'missing CHARSET name', 'BAD'), ('CHARSET UTF-8 ALL', b'not supported', 'NO'),
          ('BEFORE 32-Jan-2020', b'bad date format', 'NO'), ('BEFORE 1-Foo-2020', b'bad date format', 'NO'),
          ('BEFORE 1-Jan-1960', b'The date is invalid', 'NO'), ('FOO', b'unrecognised search_key', 'NO'),
          ('NOT ' * 150 + 'ALL', b'too deeply nested', 'BAD'), ('(' * 150 + 'ALL' + ')' * 150, b'too deeply nested', 'BAD')]
for q, text, status in errors:
    try:
        typ, data = im.search(None, q)
    except imaplib.IMAP4.error as e:
        typ, data = status, [str(e).encode()]
    if typ != status or text not in data[0]:
        print('FAIL error', q[:30], typ, data)
print('checked', checked)
)PY";

// The fixed seed makes the same messages on each run. The model keeps each text without the
// doubled leading dots and the closing "." line that the file has, so LARGER, SMALLER and BODY
// ".dotted" are held against the text as a client sees it. UIDs are matched to messages by order,
// after an assert that all of them were listed.
TEST_F(Search, ResultsEqualThePythonModelOverTenThousandMessages) {
    // The server must be up before the script connects. The script writes its files first and
    // selects INBOX afterwards, so the folder is complete when the session opens it.
    startServer();
    // Generating and checking 10,000 messages takes minutes on a loaded machine.
    std::string out = mvtest::runPython(root_->path(), kModel,
                                        {std::to_string(port_), inbox_, "10000"}, nullptr, 900000);
    // The model's date rules matter when a FAIL shows up here. A day past the month's end rolls
    // over: 31-Feb-2020 is 1 February plus 30 days, which is 2 March. The SENT keys take the day
    // as written in the Date field, ignoring time and zone, and a message without that field
    // matches none of them. Reversed ranges count as ordinary ones, so 4000:3990 means 3990 to
    // 4000.
    EXPECT_EQ(std::string::npos, out.find("FAIL")) << out;
    // 48 queries, each run as SEARCH and as UID SEARCH, make 96; a query added to the table raises
    // this by two. The line is printed after the table of errors, so a script that stops early
    // fails here even if it never wrote FAIL. A query not answered with OK is not counted.
    EXPECT_NE(std::string::npos, out.find("checked 96")) << out;
}

// Header searches against what the server reads itself: the folder's header
// file is built by the first search, then cut short, corrupted, forged,
// outdated by a replaced or reused message file and torn before new records;
// every answer must still equal the messages' own From fields. With pad
// lines the headers outgrow the process's structure cache and the file's bound.
const char* kHeadFileModel = R"PY(
import imaplib, sys, os, struct, random
port, inbox, count, pad = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
path = os.path.join(inbox, '.headers.stc')
froms = {}

def write(name, frm, t):
    head = 'From: %s\r\nSubject: s\r\n' % frm
    head += ''.join('X-Pad-%d: %s\r\n' % (k, 'p' * 70) for k in range(pad))
    full = os.path.join(inbox, name)
    with open(full + '.new', 'w', newline='') as f:
        f.write(head + '\r\nbody\r\n.\r\n')
    os.utime(full + '.new', (t, t))
    os.rename(full + '.new', full)
    froms[name] = frm

for i in range(count):
    write('A%010d.MSG' % (i + 1), 'u%d@%s.test' % (i, 'x' if i % 3 == 0 else 'y'), 1600000000 + i)

def connect():
    im = imaplib.IMAP4('127.0.0.1', port)
    im.login('alice', 'pw')
    im.select('INBOX')
    return im

def fetched(im):
    out = {}
    typ, data = im.fetch('1:*', '(UID BODY.PEEK[HEADER.FIELDS (FROM)])')
    for item in data:
        if isinstance(item, tuple):
            uid = int(item[0].split(b'UID ')[1].split()[0])
            out[uid] = item[1].decode()
    return out

def check(label):
    im = connect()
    typ, data = im.uid('SEARCH', 'FROM', '"@X.test"')
    got = set(int(x) for x in data[0].split())
    heads = fetched(im)
    want = set(u for u, h in heads.items() if '@x.test' in h)
    model = sum(1 for f in froms.values() if '@x.test' in f)
    if typ != 'OK' or got != want or len(want) != model:
        print('FAIL', label, typ, len(got), len(want), model, sorted(got ^ want)[:5])
    im.logout()
    return heads

def fnv(data, h=2166136261):
    for c in data:
        h = ((h ^ c) * 16777619) & 0xffffffff
    return h

def record(uid, st, head):
    fields = struct.pack('<IIQqqI', 0x3148564D, uid, st.st_ino, st.st_size, st.st_mtime_ns, len(head))
    return fields + struct.pack('<I', fnv(fields + head)) + head

heads = check('first search')
check('from the file')
if not os.path.exists(path) or os.path.getsize(path) == 0:
    print('FAIL no header file')
os.truncate(path, os.path.getsize(path) - 7)
check('cut short')
with open(path, 'r+b') as f:
    f.seek(os.path.getsize(path) // 2)
    f.write(b'\xff\xfe\xfd')
check('corrupted')
check('rebuilt')
# A record that checks but names another file: never believed.
uid_y = min(u for u, h in heads.items() if '@y.test' in h)
name_y = 'A%010d.MSG' % (int(heads[uid_y].split('From: u')[1].split('@')[0]) + 1)
st = os.stat(os.path.join(inbox, name_y))
with open(path, 'ab') as f:
    f.write(record(uid_y, os.stat(inbox), b'From: forged@x.test\r\n\r\n'))
check('forged record')
# The same name, size and time, another file and another sender.
write(name_y, froms[name_y].replace('@y.', '@x.'), st.st_mtime)
check('file replaced')
# Expunged, then a new message under the same name.
im = connect()
im.uid('STORE', str(uid_y), '+FLAGS.SILENT', '(\\Deleted)')
im.expunge()
im.logout()
del froms[name_y]
write(name_y, 'reused@x.test', 1500000000)
check('name reused')
# Torn by a killed writer, then more records after it.
os.truncate(path, os.path.getsize(path) - 3)
for i in range(5):
    write('B%010d.MSG' % (i + 1), 'late%d@x.test' % i, 1700000000 + i)
check('torn, new records after it')
check('after the torn file')
with open(path, 'wb') as f:
    f.write(random.Random(3).randbytes(5000))
check('garbage')
# DELETE takes a folder's header file with it.
im = connect()
im.create('Sub')
im.append('Sub', None, None, b'From: a@x.test\r\n\r\nhi\r\n')
im.select('Sub')
im.search(None, 'FROM', 'x')
had = os.path.exists(os.path.join(inbox, 'Sub', '.headers.stc'))
im.select('INBOX')
typ, data = im.delete('Sub')
if not had or typ != 'OK' or os.path.exists(os.path.join(inbox, 'Sub')):
    print('FAIL delete', had, typ, data)
im.logout()
print('done')
)PY";

// Each check logs in afresh, searches FROM "@X.test" and compares the UIDs with the From fields
// fetched in the same session. It also compares their number with the script's own list of
// senders, so a search and a fetch that are wrong in the same way still show up. The capital X
// makes the match depend on ignoring case.
TEST_F(Search, HeaderFileDamageNeverChangesAnswers) {
    // The damage is done to the header file while this one server keeps running, so whatever it
    // remembers from earlier sessions is put to the test along with the file.
    startServer();
    // 300 messages without pad lines. Every third sender is at x.test, so 100 match at first.
    // Replacing one y.test message by an x.test one makes 101, reusing the name of the expunged
    // message keeps 101, and the five late messages bring it to 106.
    std::string out = python(kHeadFileModel, {std::to_string(port_), inbox_, "300", "0"});
    // The forged record has a correct checksum but carries the inode, size and time of the inbox
    // folder, so only a comparison with the message file can expose it. The replaced message keeps
    // name, length and time and differs in its inode, because it is written under another name and
    // renamed into place. Believing either stale or forged data changes the set of matches and
    // prints FAIL.
    EXPECT_EQ(std::string::npos, out.find("FAIL")) << out;
    // "done" is the script's last line, after the check that DELETE removed the subfolder, so an
    // exception on the way is caught here.
    EXPECT_NE(std::string::npos, out.find("done")) << out;
}

// 1,200 headers of 20 KiB: more than the structure cache and the header file hold.
TEST_F(Search, HeadersBeyondEveryCacheStillMatch) {
    // The same steps of damage run as in the test above; what changes is the amount of header
    // data.
    startServer();
    // 250 pad lines come to 20,640 bytes for each message, about 24.8 MB for 1,200 of them. 400
    // messages match at first, and the answers have to stay right for headers that must be read
    // again from the message files.
    std::string out = python(kHeadFileModel, {std::to_string(port_), inbox_, "1200", "250"});
    // The script also fails if there is no header file, or an empty one, after the first two
    // searches, so reaching the bound may not simply leave the file out.
    EXPECT_EQ(std::string::npos, out.find("FAIL")) << out;
    EXPECT_NE(std::string::npos, out.find("done")) << out;
}

// Body text at any depth FETCH reaches, and text keys however many and
// however repeated, against what each message holds: one reading of a
// message serves all its keys, and no answer may change for it.
const char* kTextKeys = R"PY(
import imaplib, sys, os
port, inbox = int(sys.argv[1]), sys.argv[2]
def fail(*a): print('FAIL', *a)
def nested(levels, word):
    text = 'Subject: deep %d\r\n' % levels
    for i in range(levels):
        text += 'Content-Type: multipart/mixed; boundary=n%d\r\n\r\n--n%d\r\n' % (i, i)
    return text + '\r\n' + word + '\r\n'
depths = [1, 10, 62, 63, 64, 65, 70, 200]
texts = [nested(d, 'leafword') for d in depths]
# A needle across the 64 KiB window's edge beside shorter ones.
big = 'Subject: big\r\n\r\n' + 'x' * (65536 - 4) + ' straddling needle\r\nshort\r\n'
texts += [
    'Subject: alpha\r\n\r\nbeta gamma\r\n',
    'Subject: one\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\n'
    'Alpha here\r\n--b\r\nContent-Type: text/plain\r\n\r\ndelta\r\n--b--\r\n',
    big,
]
for i, text in enumerate(texts):
    with open(os.path.join(inbox, 'A%010d.MSG' % (i + 1)), 'w', newline='') as f:
        f.write(text + '.\r\n')
n = len(depths)
deep = ' '.join(str(k) for k in range(1, n + 1))
a, b, c = n + 1, n + 2, n + 3
everything = ' '.join(str(k) for k in range(1, c + 1))
cases = [
    ('BODY leafword', deep), ('TEXT leafword', deep), ('BODY "deep 70"', ''),
    ('TEXT "deep 70"', str(depths.index(70) + 1)),
    ('BODY alpha', str(b)), ('TEXT alpha', '%d %d' % (a, b)),
    ('BODY alpha ' * 300, str(b)), ('NOT BODY zq ' * 2000, everything),
    ('OR BODY alpha BODY delta', str(b)), ('BODY beta BODY gamma', str(a)),
    ('BODY alpha TEXT alpha NOT BODY beta', str(b)), ('NOT TEXT alpha BODY gamma', ''),
    ('OR TEXT beta BODY delta ' * 50, '%d %d' % (a, b)),
    ('BODY "straddling needle" BODY short BODY "x straddling"', str(c)),
    ('BODY short NOT BODY "straddling needles"', str(c)),
    (' '.join('OR BODY w%d BODY leafword' % k for k in range(200)), deep),
]
im = imaplib.IMAP4('127.0.0.1', port)
im.login('alice', 'pw')
im.select('INBOX')
for query, want in cases:
    typ, data = im.search(None, query)
    got = data[0].decode() if typ == 'OK' else typ
    if got != want:
        fail(query[:60], repr(got), repr(want))
print('done')
)PY";

// Messages 1 to 8 are nested 1 to 200 levels deep, with the word to find in the innermost part.
// Message 9 has "alpha" in its Subject alone and message 10 has it in its body, which separates
// TEXT from BODY: TEXT alpha finds both, BODY alpha just the tenth. Message 11 is the large one.
TEST_F(Search, TextKeysReadEveryPartAndAnswerAlikeHoweverMany) {
    // The files are written before the script logs in, so their numbers follow the order of their
    // names and the expected answers can be spelled out as lists.
    startServer();
    // In the large body 65,532 filler bytes come first, so "straddling" has its first three
    // letters before offset 65,536 and the rest after it. The longer "straddling needles" must not
    // match on the strength of its shared beginning.
    std::string out = python(kTextKeys, {std::to_string(port_), inbox_});
    // Repeated keys must not change an answer: 300 times BODY alpha still gives message 10, and
    // 2,000 times NOT BODY zq still gives all eleven. The 200 OR pairs each add a different word
    // that no message holds, so many distinct keys are tried as well.
    EXPECT_EQ(std::string::npos, out.find("FAIL")) << out;
    // Answers are compared as text, so the order of the numbers counts too, and "done" shows that
    // the whole table was run.
    EXPECT_NE(std::string::npos, out.find("done")) << out;
}

// No keys: OK alone; an empty folder: an empty SEARCH line.
TEST_F(Search, EmptyAndMissingAnswers) {
    // No message is written in this test, so INBOX stays empty throughout.
    startServer();
    ImapLine a(port_);
    // The server speaks first in IMAP. Its greeting is taken off here, or it would be read as the
    // answer to LOGIN.
    a.line();
    ASSERT_EQ("l OK LOGIN completed\r\n", a.command("l LOGIN alice pw"));
    a.send("s SELECT INBOX\r\n");
    // The SELECT reply is read to its end and not compared; left unread, it would run into the
    // first SEARCH answer.
    a.until("s");
    // Without a key there is no search to report on, so even the untagged SEARCH line is absent.
    a.send("t SEARCH\r\n");
    EXPECT_EQ("t OK SEARCH completed\r\n", a.until("t"));
    // With a key the line is sent although nothing matches, and it ends right after the word,
    // without a trailing space. A client can so tell an empty result from no result.
    a.send("t SEARCH ALL\r\n");
    EXPECT_EQ("* SEARCH\r\nt OK SEARCH completed\r\n", a.until("t"));
    // The range 1:* names no message in an empty folder, yet the answer is OK and not an error.
    // The untagged line stays "* SEARCH", while the closing line names UID SEARCH.
    a.send("t UID SEARCH 1:*\r\n");
    EXPECT_EQ("* SEARCH\r\nt OK UID SEARCH completed\r\n", a.until("t"));
}

} // namespace
