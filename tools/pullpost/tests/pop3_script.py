"""A scripted POP3 server for Pullpost's tests (tests only).

Serves the files of a maildrop folder, in name order, to one client at a
time on a free loopback port, which it prints first. DELE takes effect at
QUIT, as RFC 1939 says, so a client killed mid-session deletes nothing.
Files are sent as they are (a bare LF stays bare), dot-stuffed. With
--split every byte of every reply goes out in its own segment; with --stall
a client is greeted only once the file named by --stall exists. Each
connection prints "connected" on stdout.

Faults a client must survive (a message named by number is the one that
had that number when the server started): --crlf-lines takes only CR LF as a line end
when stuffing (a "." after a bare LF goes out as it is); --cut N sends half
of message N and closes the connection; --stat-extra K makes STAT count K
messages that LIST and RETR do not know (with --list-any, LIST n answers +OK
for every n while RETR still refuses them); --refuse-dele answers DELE -ERR;
--refuse-quit answers QUIT -ERR and deletes nothing; --lose-quit deletes at
QUIT and closes without an answer (as one lost on the way); --endless N answers
RETR N with lines that never end (one every --trickle seconds, else at
full speed); --unstuffed N sends message N without dot-stuffing (a "."
line in it ends it early and the rest follows); --bad-size N lists message
N's size as "-5x"; --hold F holds every answer to RETR until the file F
exists (printing "holding" first); --hang VERB answers that command never
(until the client goes); --slow N sends message N at --rate bytes a second.
With --concurrent every client is served at once, each with the maildrop
as it was when it connected, and nothing locked (as a server that does not
lock the maildrop); --log F appends every command's verb to F; --grow adds
status headers to every message a session fetched and kept, when the session
ends however it ends (as a server that keeps them in an mbox), the UIDL
staying; --port N listens on port N (a server started again in place of
another). UIDL gives each message its file's name (--uidl number: its
number, --uidl same: "same" for all), after --uidl-prefix P when given (an
index rebuilt), unless --no-uidl.
"""
import argparse
import os
import socket
import sys
import threading
import time


def serve(conn, args):
    out = conn.makefile("wb", buffering=0)
    reader = conn.makefile("rb")

    def send(data):
        if args.split:
            for i in range(len(data)):
                out.write(data[i:i + 1])
        else:
            out.write(data)

    if args.stall:
        while not os.path.exists(args.stall):
            time.sleep(0.01)
    names = sorted(n for n in os.listdir(args.dir) if not n.startswith("."))
    deleted = set()
    fetched = set()
    send(b"+OK scripted POP3 ready\r\n")
    try:
        talk(args, names, deleted, fetched, send, reader)
    finally:
        # What was deleted at QUIT is gone; the rest stays, grown.
        for n in fetched if args.grow else ():
            grow(os.path.join(args.dir, n))


def grow(path):
    """Adds an mbox server's status fields at the end of the header."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep or b"\r\nX-UID:" in head:
        return
    head += (b"\r\nStatus: RO\r\nX-UID: 7\r\nX-Keywords: $Seen\r\n Junk\r\n"
             b"Content-Length: %d" % len(body))
    with open(path, "wb") as f:
        f.write(head + sep + body)


def talk(args, names, deleted, fetched, send, reader):
    user_ok = logged_in = False

    def fault(i, number):
        # The message that was number `number` when the server started,
        # whatever its number now (earlier ones may have gone since).
        return 0 < number <= len(args.first) and names[i] == args.first[number - 1]

    def known(arg):
        return arg.isdigit() and 1 <= int(arg) <= len(names)

    while True:
        line = reader.readline()
        if not line:
            return
        words = line.rstrip(b"\r\n").split(b" ", 1)
        verb = words[0].upper()
        arg = words[1] if len(words) > 1 else b""
        if args.log:
            with open(args.log, "ab") as log:
                log.write(verb + b"\n")
        if args.hang and verb == args.hang.encode():
            reader.read()
            return
        if verb == b"USER":
            user_ok = arg.decode() == args.user
            send(b"+OK\r\n")
        elif verb == b"PASS":
            logged_in = user_ok and arg.decode() == args.password
            send(b"+OK logged in\r\n" if logged_in else b"-ERR bad login\r\n")
        elif verb == b"STAT" and logged_in:
            sizes = [os.path.getsize(os.path.join(args.dir, n)) for n in names]
            send(b"+OK %d %d\r\n" % (len(names) + args.stat_extra, sum(sizes)))
        elif verb == b"RETR" and logged_in and known(arg):
            n = int(arg) - 1
            fetched.add(names[n])
            with open(os.path.join(args.dir, names[n]), "rb") as f:
                data = f.read()
            end = b"\r\n" if args.crlf_lines else b"\n"
            if not data.endswith(end):
                data += b"\r\n"
            lines = data.split(end)[:-1]
            stuff = not fault(n, args.unstuffed)
            body = b"".join((b"." if stuff and l.startswith(b".") else b"") + l + end
                            for l in lines)
            if args.hold and not os.path.exists(args.hold):
                print("holding", flush=True)
                while not os.path.exists(args.hold):
                    time.sleep(0.01)
            if fault(n, args.endless):
                send(b"+OK message follows\r\nSubject: endless\r\n\r\n")
                while True:
                    send(b"x" * 70 + b"\r\n")
                    if args.trickle:
                        time.sleep(args.trickle)
            if fault(n, args.slow):
                send(b"+OK message follows\r\n")
                data = body + b".\r\n"
                step = max(1, int(args.rate / 20))
                for i in range(0, len(data), step):
                    send(data[i:i + step])
                    time.sleep(step / args.rate)
                continue
            if fault(n, args.cut):
                send(b"+OK message follows\r\n" + body[:len(body) // 2])
                return
            send(b"+OK message follows\r\n" + body + b".\r\n")
        elif verb in (b"RETR", b"DELE") and logged_in and not known(arg):
            send(b"-ERR no such message\r\n")
        elif verb == b"LIST" and logged_in and arg and (known(arg) or args.list_any):
            send(b"+OK %s 100\r\n" % arg)
        elif verb == b"LIST" and logged_in and arg:
            send(b"-ERR no such message\r\n")
        elif verb == b"LIST" and logged_in:
            sizes = [os.path.getsize(os.path.join(args.dir, n)) for n in names]
            send(b"+OK\r\n" + b"".join(b"%d %s\r\n" % (i + 1, b"-5x" if fault(i, args.bad_size)
                                                          else b"%d" % z)
                                        for i, z in enumerate(sizes)) + b".\r\n")
        elif verb == b"UIDL" and logged_in and not args.no_uidl and not arg:
            ids = {"name": lambda i, n: n.encode(), "number": lambda i, n: b"%d" % (i + 1),
                   "same": lambda i, n: b"same"}[args.uidl]
            prefix = args.uidl_prefix.encode()
            send(b"+OK\r\n" + b"".join(b"%d %s%s\r\n" % (i + 1, prefix, ids(i, n))
                                        for i, n in enumerate(names)) + b".\r\n")
        elif verb == b"DELE" and logged_in and args.refuse_dele:
            send(b"-ERR message locked\r\n")
        elif verb == b"DELE" and logged_in:
            deleted.add(names[int(arg) - 1])
            send(b"+OK deleted\r\n")
        elif verb == b"QUIT" and args.refuse_quit:
            send(b"-ERR cannot delete now\r\n")
            return
        elif verb == b"QUIT":
            for n in deleted:
                try:
                    os.unlink(os.path.join(args.dir, n))
                except FileNotFoundError:
                    pass  # deleted by another session (no lock)
            if not args.lose_quit:
                send(b"+OK bye\r\n")
            return
        else:
            send(b"-ERR unknown command\r\n")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--split", action="store_true")
    p.add_argument("--stall")
    p.add_argument("--crlf-lines", action="store_true")
    p.add_argument("--cut", type=int, default=0)
    p.add_argument("--stat-extra", type=int, default=0)
    p.add_argument("--list-any", action="store_true")
    p.add_argument("--refuse-dele", action="store_true")
    p.add_argument("--refuse-quit", action="store_true")
    p.add_argument("--lose-quit", action="store_true")
    p.add_argument("--endless", type=int, default=0)
    p.add_argument("--trickle", type=float, default=0)
    p.add_argument("--no-uidl", action="store_true")
    p.add_argument("--uidl", choices=["name", "number", "same"], default="name")
    p.add_argument("--unstuffed", type=int, default=0)
    p.add_argument("--bad-size", type=int, default=0)
    p.add_argument("--hold")
    p.add_argument("--hang")
    p.add_argument("--slow", type=int, default=0)
    p.add_argument("--rate", type=float, default=100000)
    p.add_argument("--concurrent", action="store_true")
    p.add_argument("--log")
    p.add_argument("--grow", action="store_true")
    p.add_argument("--uidl-prefix", default="")
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args()
    args.first = sorted(n for n in os.listdir(args.dir) if not n.startswith("."))
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        print("connected", flush=True)
        if args.concurrent:
            threading.Thread(target=session, args=(conn, args), daemon=True).start()
        else:
            session(conn, args)


def session(conn, args):
    try:
        serve(conn, args)
    except (BrokenPipeError, ConnectionResetError):
        pass
    conn.close()


if __name__ == "__main__":
    sys.exit(main())
