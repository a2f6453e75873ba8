#!/usr/bin/python3
"""The mail path end to end: runs the receiver, the delivery agent, the
POP3 and the IMAP4 server of a prepared root (MERVANE_ROOT) and checks what real clients
send and read. Exit status 0 when every check held; failures on stderr."""

import argparse
import base64
import imaplib
import os
import poplib
import re
import signal
import smtplib
import socket
import subprocess
import sys
import tempfile
import threading
import time

DOMAIN = "example.test"
PASSWORDS = {"alice": "alice pw", "bob": "bob pw"}
LISTS = {"team": ["alice", "bob"]}  # made by the test's set-up
FOOTER = b"-- team footer --\r\n"  # the list's footer on text postings
SERVICES = ["Outbearer", "Intakegate", "Fetchgate", "Foldergate"]
failures = []


def fail(text):
    failures.append(text)
    print("FAIL: " + text, file=sys.stderr, flush=True)


class Suite:
    """The services as children, each with its output in a log file."""

    def __init__(self, bindir, logdir, ports):
        self.bindir, self.logdir, self.ports = bindir, logdir, ports
        self.procs = {}

    def start(self, name):
        log = open(os.path.join(self.logdir, name + ".log"), "ab")
        self.procs[name] = subprocess.Popen([os.path.join(self.bindir, name)],
                                            stdout=log, stderr=subprocess.STDOUT)
        log.close()
        port = self.ports.get(name)
        if port:
            wait_until(lambda: connectable(port), 60, name + " listening")

    def stop(self, name):
        proc = self.procs.pop(name)
        proc.send_signal(signal.SIGTERM)
        if proc.wait(60) != 0:
            fail("%s stopped with status %d" % (name, proc.returncode))

    def kill(self, name):
        proc = self.procs.pop(name)
        proc.send_signal(signal.SIGKILL)
        proc.wait()

    def stop_all(self):
        for name, proc in self.procs.items():
            proc.send_signal(signal.SIGTERM)
        for name, proc in self.procs.items():
            try:
                proc.wait(60)
            except subprocess.TimeoutExpired:
                fail(name + " did not stop on SIGTERM")
                proc.kill()
                proc.wait()
        self.procs = {}

    def check_alive(self):
        for name, proc in self.procs.items():
            if proc.poll() is not None:
                fail("%s ended with status %d" % (name, proc.returncode))


def connectable(port):
    try:
        socket.create_connection(("127.0.0.1", port), 1).close()
        return True
    except OSError:
        return False


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    fail("timed out waiting for " + what)
    return False


# ---- Reading ---------------------------------------------------------------

def pop_read_all(port, user, delete=True, out=None):
    """Every message in user's INBOX as {uidl: bytes}; deleted when asked.
    out, when given, is filled as messages arrive, so what was read before a
    failure is known to the caller."""
    box = poplib.POP3("127.0.0.1", port, timeout=30)
    box.user(user)
    box.pass_(PASSWORDS[user])
    out = {} if out is None else out
    for entry in box.uidl()[1]:
        number, uid = entry.split()
        lines = box.retr(int(number))[1]
        out[uid.decode()] = b"".join(line + b"\r\n" for line in lines)
        if delete:
            box.dele(int(number))
    box.quit()
    return out


def curl_read(port, user, number):
    return subprocess.run(
        ["curl", "-sS", "--max-time", "60", "-u", user + ":" + PASSWORDS[user],
         "pop3://127.0.0.1:%d/%d" % (port, number)],
        check=True, capture_output=True).stdout


def imap_read_all(port, user):
    """Every message in user's INBOX over IMAP, as a list of bytes, unchanged."""
    box = imaplib.IMAP4("127.0.0.1", port, timeout=30)
    try:
        box.login(user, PASSWORDS[user])
        typ, data = box.select("INBOX")
        if typ != "OK":
            raise imaplib.IMAP4.error("SELECT INBOX: %r" % data)
        got = []
        if int(data[0]) > 0:
            typ, data = box.fetch("1:*", "(BODY.PEEK[])")
            got = [item[1] for item in data if isinstance(item, tuple)]
        box.logout()
        return got
    finally:
        try:
            box.shutdown()
        except OSError:
            pass


def imap_expunge_all(port, user):
    """Marks every message in user's INBOX \\Deleted and expunges them."""
    box = imaplib.IMAP4("127.0.0.1", port, timeout=30)
    try:
        box.login(user, PASSWORDS[user])
        typ, data = box.select("INBOX")
        if typ != "OK":
            raise imaplib.IMAP4.error("SELECT INBOX: %r" % data)
        if int(data[0]) > 0:
            typ, data = box.store("1:*", "+FLAGS", "(\\Deleted)")
            if typ != "OK":
                raise imaplib.IMAP4.error("STORE: %r" % data)
            typ, data = box.expunge()
            if typ != "OK":
                raise imaplib.IMAP4.error("EXPUNGE: %r" % data)
        box.logout()
    finally:
        try:
            box.shutdown()
        except OSError:
            pass


def pop_count(port, user):
    box = poplib.POP3("127.0.0.1", port, timeout=30)
    box.user(user)
    box.pass_(PASSWORDS[user])
    count = box.stat()[0]
    box.quit()
    return count


def test_id(message):
    head = message.split(b"\r\n\r\n", 1)[0]
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"x-test-id:"):
            return line.split(b":", 1)[1].strip().decode()
    return None


# ---- Content ---------------------------------------------------------------

def content_cases():
    attachment = base64.encodebytes(os.urandom(2 * 1024 * 1024)).replace(b"\n", b"\r\n")
    bodies = [
        ("dots", b".leading dot\r\n..two dots\r\n.\r\nafter a lone dot\r\n"),
        ("long", (b"x" * 998 + b"\r\n") * 3),
        ("8bit", "Grüße, ça va? ½ €\r\n".encode("utf-8") + bytes(range(0x80, 0x100)) + b"\r\n"),
        ("nofinal", b"first line\r\nno line end"),
        ("barecr", b"a bare\rCR inside a line\r\n\r\r\nand one at its end\r\r\n"),
        ("empty", b""),
        ("attach", b"--b\r\nContent-Type: application/octet-stream\r\n"
         b"Content-Transfer-Encoding: base64\r\n\r\n" + attachment + b"--b--\r\n"),
    ]
    cases = []
    for sender in ("smtplib", "swaks"):
        for rcpts in (["alice"], ["alice", "bob"], ["team"]):
            for name, body in bodies:
                if sender == "swaks" and name == "empty":
                    continue  # swaks cannot send a message that ends at its blank line
                ident = "%s-%s-%s" % (sender, "+".join(rcpts), name)
                headers = [b"From: Sender <sender@example.org>",
                           b"To: " + b", ".join(r.encode() + b"@" + DOMAIN.encode() for r in rcpts),
                           b"Subject: case " + ident.encode(),
                           b"X-Test-Id: " + ident.encode()]
                if name == "attach":
                    headers += [b"MIME-Version: 1.0",
                                b"Content-Type: multipart/mixed; boundary=b"]
                cases.append((ident, sender, rcpts, headers, body))
    return cases


def send(port, sender, rcpts, raw):
    addresses = [r + "@" + DOMAIN for r in rcpts]
    if sender == "smtplib":
        with smtplib.SMTP("127.0.0.1", port, timeout=60) as client:
            client.sendmail("sender@example.org", addresses, raw)
        return
    with tempfile.NamedTemporaryFile(suffix=".eml") as data:
        # swaks ends the data with a line end of its own.
        data.write(raw[:-2] if raw.endswith(b"\r\n") else raw)
        data.flush()
        result = subprocess.run(
            ["swaks", "--server", "127.0.0.1:%d" % port, "--from", "sender@example.org",
             "--to", ",".join(addresses), "--data", data.name, "--suppress-data"],
            capture_output=True)
        if result.returncode != 0:
            raise RuntimeError("swaks: " + result.stdout.decode(errors="replace")[-2000:])


def readers(rcpts):
    """Who gets a copy: the mailboxes named and the members of lists named."""
    return {user for r in rcpts for user in LISTS.get(r, [r])}


def expected_body(body, headers, rcpts):
    # The receiver stores a bare CR as the line break it stands for, as it
    # does a bare LF.
    body = re.sub(rb"\r(?!\n)", b"\r\n", body)
    if body and not body.endswith(b"\r\n"):
        body += b"\r\n"
    multipart = any(h.lower().startswith(b"content-type: multipart/") for h in headers)
    if any(r in LISTS for r in rcpts) and not multipart:
        body += FOOTER
    return body


def check_message(ident, headers, body, rcpts, got):
    head, sep, got_body = got.partition(b"\r\n\r\n")
    if not sep:
        head, got_body = got.rstrip(b"\r\n"), b""
    want = expected_body(body, headers, rcpts)
    if got_body != want:
        at = next((i for i, (a, b) in enumerate(zip(got_body, want)) if a != b),
                  min(len(got_body), len(want)))
        fail("%s: body differs (%d bytes expected, %d read, first difference at %d)"
             % (ident, len(want), len(got_body), at))
    for name in (r for r in rcpts if r in LISTS):
        sender = ("sender: %s-request@%s" % (name, DOMAIN)).encode()
        if not any(line.lower().startswith(sender) for line in head.split(b"\r\n")):
            fail("%s: no Sender line of the list %s" % (ident, name))
    # The sent header lines in order, with what the suite adds around them.
    lines = head.split(b"\r\n")
    at = 0
    for line in headers:
        while at < len(lines) and lines[at] != line:
            at += 1
        if at == len(lines):
            fail("%s: header line %r missing or out of order" % (ident, line))
            return
        at += 1


def run_content(args, suite):
    cases = content_cases()
    for ident, sender, rcpts, headers, body in cases:
        raw = b"\r\n".join(headers) + b"\r\n\r\n" + body
        send(args.smtp, sender, rcpts, raw)
    wanted = {user: sum(1 for c in cases if user in readers(c[2])) for user in PASSWORDS}
    for user, count in wanted.items():
        wait_until(lambda: pop_count(args.pop3, user) >= count, 120,
                   "%d messages for %s" % (count, user))
    # curl reads alice's first and last messages; imaplib reads every message
    # without changing it, then poplib reads and deletes all: the IMAP copy
    # must be the POP3 copy byte for byte.
    by_curl = [curl_read(args.pop3, "alice", n) for n in (1, wanted["alice"])]
    for user in wanted:
        by_imap = {}
        for message in imap_read_all(args.imap, user):
            by_imap.setdefault(test_id(message), []).append(message)
        got = pop_read_all(args.pop3, user)
        for message in got.values():
            copies = by_imap.get(test_id(message), [])
            if message not in copies:
                fail("%s: IMAP copy for %s differs from the POP3 copy" % (test_id(message), user))
            else:
                copies.remove(message)
        if any(by_imap.values()):
            fail("%s: IMAP showed messages POP3 did not" % user)
        seen = {}
        for message in got.values():
            seen.setdefault(test_id(message), []).append(message)
        for ident, sender, rcpts, headers, body in cases:
            if user not in readers(rcpts):
                continue
            copies = seen.pop(ident, [])
            if len(copies) != 1:
                fail("%s: %d copies for %s" % (ident, len(copies), user))
            else:
                check_message(ident, headers, body, rcpts, copies[0])
        if seen:
            fail("%s got unexpected messages %s" % (user, sorted(map(str, seen))))
        if user == "alice":
            for message in by_curl:
                ident = test_id(message)
                case = next((c for c in cases if c[0] == ident), None)
                if case is None:
                    fail("curl read an unknown message")
                else:
                    check_message(ident + " (curl)", case[3], case[4], case[2], message)
    # A message deleted over IMAP (STORE \Deleted, EXPUNGE) is gone for POP3.
    send(args.smtp, "smtplib", ["alice"],
         b"Subject: imap-expunge\r\n\r\nTo be expunged.\r\n")
    wait_until(lambda: pop_count(args.pop3, "alice") >= 1, 120, "the message to expunge")
    imap_expunge_all(args.imap, "alice")
    if pop_count(args.pop3, "alice") != 0:
        fail("a message expunged over IMAP is still there for POP3")
    suite.check_alive()


# ---- Relaying --------------------------------------------------------------

class RawPeer(threading.Thread):
    """An SMTP peer for the relayed domain: records every byte it receives,
    ends the data only at CR LF "." CR LF and keeps each transaction."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.listener = socket.create_server(("127.0.0.1", port))
        self.lock = threading.Lock()
        self.raw = b""
        self.transactions = []  # (MAIL line, RCPT lines, data as sent)

    def run(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.session, args=(conn,), daemon=True).start()

    def session(self, conn):
        conn.settimeout(120)
        buffered = [b""]

        def line():
            while b"\r\n" not in buffered[0]:
                data = conn.recv(65536)
                if not data:
                    raise EOFError
                with self.lock:
                    self.raw += data
                buffered[0] += data
            text, _, buffered[0] = buffered[0].partition(b"\r\n")
            return text

        try:
            conn.sendall(b"220 peer.remote.test ESMTP\r\n")
            mail, rcpts = b"", []
            while True:
                command = line()
                verb = command[:4].upper()
                if verb == b"EHLO":
                    conn.sendall(b"250-peer.remote.test\r\n250 8BITMIME\r\n")
                elif verb == b"MAIL":
                    mail, rcpts = command, []
                    conn.sendall(b"250 2.1.0 ok\r\n")
                elif verb == b"RCPT":
                    rcpts.append(command)
                    conn.sendall(b"250 2.1.5 ok\r\n")
                elif verb == b"DATA":
                    conn.sendall(b"354 go ahead\r\n")
                    data = []
                    while True:
                        text = line()
                        if text == b".":
                            break
                        data.append(text)
                    with self.lock:
                        self.transactions.append((mail, rcpts, b"\r\n".join(data) + b"\r\n"))
                    conn.sendall(b"250 2.0.0 queued\r\n")
                elif verb == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 ok\r\n")
        except (EOFError, OSError):
            pass
        finally:
            conn.close()


def raw_transaction(port, sender, rcpt, data):
    """One transaction with the data sent as given; the reply to the data."""
    with socket.create_connection(("127.0.0.1", port), 60) as conn:
        reader = conn.makefile("rb")

        def reply():
            while True:
                text = reader.readline()
                if not text or text[3:4] != b"-":
                    return text

        reply()
        for command in (b"EHLO client.test", b"MAIL FROM:<" + sender + b">",
                        b"RCPT TO:<" + rcpt + b">", b"DATA"):
            conn.sendall(command + b"\r\n")
            answer = reply()
            if not answer.startswith(b"354" if command == b"DATA" else b"250"):
                raise RuntimeError("%r answered %r" % (command, answer))
        conn.sendall(data)
        answer = reply()
        conn.sendall(b"QUIT\r\n")
        reply()
        return answer


def run_relay(args, suite):
    peer = RawPeer(args.peer)
    peer.start()
    # A "." line behind a bare CR, with the commands of a second message
    # after it; bare LFs and a CR CR LF as well.
    data = (b"Subject: bare line ends\r\n\r\nfirst part\r.\r\nMAIL FROM:<admin@vm>\r\n"
            b"RCPT TO:<victim@remote.test>\r\nDATA\r\nforged\r\n"
            b"bare LF\n.\nCR CR LF\r\r\nlast\r\n.\r\n")
    answer = raw_transaction(args.smtp, b"sender@example.org", b"far@remote.test", data)
    if not answer.startswith(b"250"):
        fail("the receiver refused the data: %r" % answer)
    # Data the peer took to end early would leave commands behind it in the
    # same stream, read as a second transaction at once.
    wait_until(lambda: peer.transactions, 120, "the relayed message")
    with peer.lock:
        raw, transactions = peer.raw, list(peer.transactions)
    bare = re.search(rb"\r(?!\n)|(?<!\r)\n", raw)
    if bare:
        at = bare.start()
        fail("the peer was sent a bare line end at %d: %r" % (at, raw[max(0, at - 20):at + 20]))
    if len(transactions) != 1:
        fail("the peer saw %d transactions: %r" % (len(transactions), transactions))
    elif transactions[0][1] != [b"RCPT TO:<far@remote.test>"]:
        fail("the peer was sent the recipients %r" % transactions[0][1])
    else:
        body = transactions[0][2].partition(b"\r\n\r\n")[2]
        want = (b"first part\r\n..\r\nMAIL FROM:<admin@vm>\r\nRCPT TO:<victim@remote.test>\r\n"
                b"DATA\r\nforged\r\nbare LF\r\n..\r\nCR CR LF\r\n\r\nlast\r\n")
        if body != want:
            fail("the relayed body is %r, not %r" % (body, want))
    peer.listener.close()
    suite.check_alive()


# ---- Crash -----------------------------------------------------------------

class Sender(threading.Thread):
    """Sends to alice until stopped, each attempt under a new X-Test-Id."""

    def __init__(self, port, prefix):
        super().__init__(daemon=True)
        self.port, self.prefix = port, prefix
        self.acked, self.unacked = set(), set()
        self.stop = threading.Event()
        self.sent = 0

    def run(self):
        n = 0
        while not self.stop.is_set():
            n += 1
            ident = "%s-%d" % (self.prefix, n)
            raw = ("From: s@example.org\r\nTo: alice@%s\r\nX-Test-Id: %s\r\n\r\nbody %s\r\n"
                   % (DOMAIN, ident, ident)).encode()
            acked = False
            try:
                client = smtplib.SMTP("127.0.0.1", self.port, timeout=20)
                try:
                    client.sendmail("s@example.org", ["alice@" + DOMAIN], raw)
                    acked = True
                    client.quit()
                finally:
                    client.close()
            except (OSError, smtplib.SMTPException):
                pass
            (self.acked if acked else self.unacked).add(ident)
            if not acked:
                time.sleep(0.05)


class Reader(threading.Thread):
    """RETR, DELE, QUIT in a loop; copies counted once per distinct UIDL."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.copies = {}  # uidl -> test id
        self.stop = threading.Event()
        self.passes = 0  # whole reads of the INBOX
        self.failures = 0  # reads the server did not answer

    def take(self):
        # A copy counts once retrieved: a server killed after QUIT removed it
        # but before its reply arrived has still delivered it.
        got = {}
        try:
            pop_read_all(self.port, "alice", out=got)
        finally:
            for uid, message in got.items():
                self.copies[uid] = test_id(message)
        return len(got)

    def run(self):
        while not self.stop.is_set():
            try:
                taken = self.take()
                self.passes += 1
                if taken == 0:
                    time.sleep(0.1)
            except (OSError, poplib.error_proto):
                self.failures += 1
                time.sleep(0.1)


def queued_recipient_files():
    """Recipient files (published or not) anywhere in the spool."""
    spool = os.path.join(os.environ["MERVANE_ROOT"], "SPOOL")
    return [name for _, _, names in os.walk(spool) for name in names
            if name.upper().endswith((".RCP", ".RCO"))]


class ImapReader(threading.Thread):
    """Reads alice's INBOX over IMAP in a loop while POP3 empties it; counts
    the rounds that worked, so a restarted IMAP server is seen serving."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.rounds = 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            try:
                imap_read_all(self.port, "alice")
                self.rounds += 1
            except (OSError, imaplib.IMAP4.error, imaplib.IMAP4.abort):
                time.sleep(0.1)


def run_crash(args, suite, phase, victims, most_acked, most_unacked):
    sender = Sender(args.smtp, "phase%d" % phase)
    reader = Reader(args.pop3)
    imap_reader = ImapReader(args.imap)
    sender.start()
    reader.start()
    imap_reader.start()
    for victim in victims:
        target = len(sender.acked) + args.batch
        wait_until(lambda: len(sender.acked) >= target, 120, "mail before killing " + victim)
        sent_failed, read_failed = len(sender.unacked), reader.failures
        suite.kill(victim)
        # The clients meet the dead service (none talks to the delivery agent).
        met = {"Intakegate": lambda: len(sender.unacked) > sent_failed,
               "Fetchgate": lambda: reader.failures > read_failed}.get(victim)
        if met:
            wait_until(met, 60, "a client to meet the dead " + victim)
        suite.start(victim)
    target = len(sender.acked) + args.batch
    wait_until(lambda: len(sender.acked) >= target, 120, "mail after the kills")
    sender.stop.set()
    sender.join()
    # Drain: everything acknowledged arrives.
    wait_until(lambda: all(i in reader.copies.values() for i in sender.acked), 180,
               "every acknowledged message of phase %d" % phase)
    # A late second copy would come from a recipient file still queued: once
    # none is, a read of the INBOX begun after that shows every copy.
    wait_until(lambda: not queued_recipient_files(), 180, "an empty queue")
    passes = reader.passes
    wait_until(lambda: reader.passes >= passes + 2, 120, "a whole read of the INBOX")
    reader.stop.set()
    reader.join()
    reader.take()
    rounds = imap_reader.rounds
    wait_until(lambda: imap_reader.rounds > rounds, 60, "an IMAP read after the kills")
    imap_reader.stop.set()
    imap_reader.join()
    counts = {}
    for ident in reader.copies.values():
        counts[ident] = counts.get(ident, 0) + 1
    for ident in sender.acked:
        if not 1 <= counts.get(ident, 0) <= most_acked:
            fail("phase %d: acknowledged %s arrived %d times" % (phase, ident, counts.get(ident, 0)))
    for ident in sender.unacked:
        if counts.get(ident, 0) > most_unacked:
            fail("phase %d: unacknowledged %s arrived %d times" % (phase, ident, counts[ident]))
    strays = set(counts) - sender.acked - sender.unacked
    if strays:
        fail("phase %d: messages nobody sent: %s" % (phase, sorted(map(str, strays))))
    print("phase %d: %d acknowledged, %d not, %d copies read" %
          (phase, len(sender.acked), len(sender.unacked), len(reader.copies)), flush=True)
    suite.check_alive()


# ---- Hive ------------------------------------------------------------------

class Churn(threading.Thread):
    """What administrators do beside running services: new mailboxes,
    passwords set again, settings changed, and now and then a writer killed
    in the middle of its work."""

    def __init__(self, bindir, prefix):
        super().__init__(daemon=True)
        self.bindir, self.prefix = bindir, prefix
        self.stop = threading.Event()
        self.rounds = 0

    def tool(self, *args):
        return subprocess.run([os.path.join(self.bindir, args[0])] + list(args[1:]),
                              capture_output=True, timeout=120)

    def run(self):
        while not self.stop.is_set():
            self.rounds += 1
            n = self.rounds
            self.tool("mailbox", "-create", "%s%d" % (self.prefix, n), "0")
            self.tool("mailbox", "-pass", "alice", PASSWORDS["alice"])
            self.tool("mvreg", "set", "HKLM\\Software\\Tellane\\Mervane", "E2EChurn", "dword",
                      str(n))
            self.tool("mvreg", "query", "HKLM\\Software\\Tellane\\Mervane")
            if n % 4 == 0:
                victim = subprocess.Popen([os.path.join(self.bindir, "mailbox"), "-create",
                                           "%skilled%d" % (self.prefix, n), "0"],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep((n % 7) * 0.005)
                victim.kill()
                victim.wait()


def deleted_hive_files(suite):
    """Services whose hive log or shared memory was deleted under them."""
    found = []
    for name, proc in suite.procs.items():
        fds = "/proc/%d/fd" % proc.pid
        try:
            for fd in os.listdir(fds):
                try:
                    target = os.readlink(os.path.join(fds, fd))
                except OSError:
                    continue
                if re.search(r"machine(-runtime)?\.db", target) and "(deleted)" in target:
                    found.append("%s: %s" % (name, target))
        except OSError:
            pass
    return found


def refused_sender(port, sender):
    try:
        with smtplib.SMTP("127.0.0.1", port, timeout=60) as client:
            client.ehlo_or_helo_if_needed()
            code, _ = client.mail(sender)
            return code == 550
    except smtplib.SMTPException:
        return False


def check_setting_takes_effect(args, admin):
    """A setting changed by another process holds for the receiver's next
    sessions within a second, and so does taking it back."""
    key = "HKLM\\Software\\Tellane\\Mervane"
    sender = "blocked@example.org"
    for step, refused in ((["set", key, "RejectAllMailFromAddresses", "sz", sender], True),
                          (["delete", key, "RejectAllMailFromAddresses"], False)):
        result = admin.tool("mvreg", *step)
        if result.returncode != 0:
            fail("mvreg %s: %s" % (step[0], result.stdout + result.stderr))
        wait_until(lambda: refused_sender(args.smtp, sender) == refused, 1,
                   "the receiver to %s %s" % ("refuse" if refused else "take", sender))


def run_hive(args, suite):
    churns = [Churn(args.bin, "churn%d-" % i) for i in range(4)]
    for churn in churns:
        churn.start()
    acked = []
    refused_logins = 0
    for n in range(1, 101):
        ident = "hive-%d" % n
        raw = ("From: s@example.org\r\nTo: alice@%s\r\nX-Test-Id: %s\r\n\r\nbody %s\r\n"
               % (DOMAIN, ident, ident)).encode()
        try:
            with smtplib.SMTP("127.0.0.1", args.smtp, timeout=60) as client:
                client.sendmail("s@example.org", ["alice@" + DOMAIN], raw)
            acked.append(ident)
        except smtplib.SMTPException as error:
            fail("%s refused: %s" % (ident, error))
        if n % 5 == 0:
            try:
                pop_count(args.pop3, "alice")
            except poplib.error_proto as error:
                refused_logins += 1
                fail("alice's right password refused: %s" % error)
        if n == 40:
            suite.stop("Outbearer")
            suite.start("Outbearer")
        if n == 60:
            # A mailbox made while the services run takes mail at once.
            PASSWORDS["late"] = "late pw"
            for step in (["-create", "late", "0"], ["-pass", "late", PASSWORDS["late"]]):
                result = churns[0].tool("mailbox", *step)
                if result.returncode != 0:
                    fail("mailbox %s: %s" % (step[0], result.stdout + result.stderr))
            try:
                with smtplib.SMTP("127.0.0.1", args.smtp, timeout=60) as client:
                    client.sendmail("s@example.org", ["late@" + DOMAIN],
                                    b"Subject: late\r\nX-Test-Id: late\r\n\r\nhello\r\n")
                wait_until(lambda: pop_count(args.pop3, "late") == 1, 10,
                           "the new mailbox's message")
            except (smtplib.SMTPException, poplib.error_proto) as error:
                fail("the new mailbox: %s" % error)
    check_setting_takes_effect(args, churns[0])
    # The administrators' work goes on for a while after the last message.
    wait_until(lambda: sum(c.rounds for c in churns) >= 24, 120, "the administrators' work")
    for found in deleted_hive_files(suite):
        fail("a hive file was deleted under a service: " + found)
    for churn in churns:
        churn.stop.set()
        churn.join()
    wait_until(lambda: pop_count(args.pop3, "alice") >= len(acked), 120,
               "every acknowledged message")
    counts = {}
    for message in pop_read_all(args.pop3, "alice").values():
        counts[test_id(message)] = counts.get(test_id(message), 0) + 1
    for ident in acked:
        if counts.get(ident, 0) != 1:
            fail("%s arrived %d times" % (ident, counts.get(ident, 0)))
    for found in deleted_hive_files(suite):
        fail("a hive file was deleted under a service: " + found)
    print("hive: %d acknowledged, %d churn rounds, %d logins refused"
          % (len(acked), sum(c.rounds for c in churns), refused_logins), flush=True)
    suite.check_alive()


# ---- A configuration writer holding the hive --------------------------------

HOLD_SECONDS = 30
# A probe that waited for the writer would take the rest of its hold; one
# that did not takes well under a second (sanitizers and a loaded machine
# allowed for).
PROBE_CEILING = 5.0

HOLDER = r"""
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], timeout=60, isolation_level=None)
db.execute("BEGIN IMMEDIATE")
print("held", flush=True)
time.sleep(float(sys.argv[2]))
db.execute("ROLLBACK")
"""


def wait_for_message(port, user, ident):
    """Reads user's mailbox (deleting what it reads) until ident is there."""
    while True:
        if any(test_id(m) == ident for m in pop_read_all(port, user).values()):
            return
        time.sleep(0.02)


def imap_logon(port, user):
    box = imaplib.IMAP4("127.0.0.1", port, timeout=30)
    box.login(user, PASSWORDS[user])
    box.select("INBOX")
    box.logout()


def held_probes(args, n):
    """The mail path's steps, each a callable timed on its own."""
    def message(rcpt, ident):
        return ("From: s@example.org\r\nTo: %s@%s\r\nX-Test-Id: %s\r\n\r\nbody\r\n"
                % (rcpt, DOMAIN, ident)).encode()

    def smtp(rcpt, ident):
        with smtplib.SMTP("127.0.0.1", args.smtp, timeout=60) as client:
            client.sendmail("s@example.org", [rcpt + "@" + DOMAIN], message(rcpt, ident))

    one, listed = "held-%d" % n, "held-list-%d" % n
    return [
        ("SMTP intake", lambda: smtp("alice", one)),
        ("local delivery", lambda: wait_for_message(args.pop3, "alice", one)),
        ("list distribution", lambda: (smtp("team", listed),
                                       wait_for_message(args.pop3, "bob", listed))),
        ("POP3 log-on", lambda: pop_count(args.pop3, "bob")),
        ("IMAP log-on", lambda: imap_logon(args.imap, "alice")),
    ]


def run_held(args, suite):
    """The mail path while another process holds the hive's write lock."""
    for name, probe in held_probes(args, 0):  # first uses (folders, indexes) out of the way
        probe()
    hive = os.path.join(os.environ["MERVANE_ROOT"], "registry", "machine.db")
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, hive, str(HOLD_SECONDS)],
                              stdout=subprocess.PIPE)
    if holder.stdout.readline().strip() != b"held":
        fail("the writer did not get the hive")
        return
    held_since = time.monotonic()
    worst = {}
    rounds = 0
    try:
        while time.monotonic() - held_since < HOLD_SECONDS - 4 * PROBE_CEILING:
            rounds += 1
            for name, probe in held_probes(args, rounds):
                began = time.monotonic()
                probe()
                took = time.monotonic() - began
                worst[name] = max(worst.get(name, 0.0), took)
                if holder.poll() is not None:
                    fail("%s finished only after the writer let go (%.1f s)" % (name, took))
                elif took > PROBE_CEILING:
                    fail("%s took %.1f s beside the writer" % (name, took))
    finally:
        if holder.poll() is None:
            holder.kill()
        holder.wait()
    print("held: %d rounds; largest latencies %s" % (
        rounds, ", ".join("%s %.3f s" % (k, v) for k, v in worst.items())), flush=True)
    suite.check_alive()


def run_quota(args, suite):
    """20 SMTP sessions at once, 20 messages of 3,000 bytes each to alice,
    whose limit is 200 KB (set by the test): half declare SIZE, so the
    receiver refuses at RCPT too. Once the spool is empty alice's folder
    holds no more than the fit rule lets it: 200 KB, and 5 KB past it for
    the last message."""
    body = b"x" * 2900 + b"\r\n"
    errors = []

    def session(n):
        try:
            with smtplib.SMTP("127.0.0.1", args.smtp, timeout=60) as client:
                for i in range(20):
                    raw = (b"Subject: quota %d.%d\r\nX-Quota-Test: 1\r\n\r\n" % (n, i)) + body
                    options = ["SIZE=%d" % len(raw)] if n % 2 == 0 else []
                    try:
                        client.sendmail("", ["alice@" + DOMAIN], raw, mail_options=options)
                    except smtplib.SMTPRecipientsRefused:
                        client.rset()
        except Exception as error:  # noqa: BLE001 - reported as a failed check
            errors.append("session %d: %s: %s" % (n, type(error).__name__, error))

    threads = [threading.Thread(target=session, args=(n,)) for n in range(20)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for error in errors:
        fail(error)
    wait_until(lambda: not queued_recipient_files(), 120, "the spool emptied")
    folder = os.path.join(os.environ["MERVANE_ROOT"], "MAILBOXES", "alice")
    kb = count = 0
    for where, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(where, name)
            if not name.upper().endswith(".MSG"):
                continue
            with open(path, "rb") as message:
                if b"X-Quota-Test: 1" not in message.read():
                    continue  # the owner's notice
            kb += (os.path.getsize(path) + 1023) // 1024
            count += 1
    print("quota: %d messages, %d KB kept" % (count, kb))
    if kb > 205:
        fail("alice's folder took %d KB past a limit of 200 KB" % kb)
    if kb < 190:
        fail("alice's folder was refused at %d KB, below a limit of 200 KB" % kb)


def check_hive_whole():
    hive = os.path.join(os.environ["MERVANE_ROOT"], "registry", "machine.db")
    result = subprocess.run(["sqlite3", "-cmd", ".timeout 5000", hive, "PRAGMA integrity_check"],
                            capture_output=True)
    if result.stdout.strip() != b"ok":
        fail("the hive is damaged: %r %r" % (result.stdout, result.stderr))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--logs", required=True)
    parser.add_argument("--smtp", type=int, required=True)
    parser.add_argument("--pop3", type=int, required=True)
    parser.add_argument("--imap", type=int, required=True)
    parser.add_argument("--batch", type=int, default=40)
    parser.add_argument("--peer", type=int, default=0)
    parser.add_argument("what", choices=["content", "crash", "held", "hive", "quota", "relay"])
    args = parser.parse_args()
    suite = Suite(args.bin, args.logs,
                  {"Intakegate": args.smtp, "Fetchgate": args.pop3, "Foldergate": args.imap})
    try:
        for name in SERVICES:
            suite.start(name)
        if args.what == "content":
            run_content(args, suite)
        elif args.what == "hive":
            run_hive(args, suite)
        elif args.what == "relay":
            run_relay(args, suite)
        elif args.what == "held":
            run_held(args, suite)
        elif args.what == "quota":
            run_quota(args, suite)
        else:
            run_crash(args, suite, 1, ["Intakegate", "Fetchgate", "Foldergate"], 1, 1)
            run_crash(args, suite, 2, ["Outbearer"], 2, 2)
    except Exception as error:  # a failed client call is a failed check
        fail("%s: %s" % (type(error).__name__, error))
    finally:
        suite.stop_all()
    if args.what == "hive":
        check_hive_whole()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
