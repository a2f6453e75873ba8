#!/usr/bin/python3
"""A scripted SMTP peer for the SMTP client's tests.

Usage: smtp_peer.py TRANSCRIPT [KEY=REPLY ...]

Listens on a free loopback port, prints "PORT <n>" and serves connections
one after the other until killed, appending every byte it receives to
TRANSCRIPT. KEY is "greeting", a verb (EHLO, HELO, MAIL, RCPT, DATA, RSET,
QUIT) or "." for the reply to the end of the message data. REPLY is the text
to send, "\\r\\n" standing for a line break (one is added at the end); several
replies separated by "|" are used in turn, the last one for the rest. Special
replies: @silent (answer nothing), @close (close the connection), @drop:N (for
"DATA": answer 354, then reset the connection after N bytes of data).
"""
import socket
import struct
import sys

DEFAULTS = {
    "greeting": "220 peer.test ESMTP",
    "EHLO": "250 peer.test",
    "HELO": "250 peer.test",
    "MAIL": "250 2.1.0 Ok",
    "RCPT": "250 2.1.5 Ok",
    "DATA": "354 End data with <CR><LF>.<CR><LF>",
    ".": "250 2.0.0 Ok: queued",
    "RSET": "250 2.0.0 Ok",
    "QUIT": "221 2.0.0 Bye",
}


class Rules:
    def __init__(self, args):
        self.replies = {k: [v] for k, v in DEFAULTS.items()}
        for arg in args:
            key, _, value = arg.partition("=")
            self.replies[key] = value.split("|")

    def next(self, key):
        queue = self.replies.get(key, ["500 5.5.2 Error: command not recognized"])
        return queue.pop(0) if len(queue) > 1 else queue[0]


class Session:
    def __init__(self, conn, rules, transcript):
        self.conn = conn
        self.rules = rules
        self.transcript = transcript
        self.buffer = b""

    def receive(self):
        data = self.conn.recv(65536)
        if not data:
            raise EOFError
        self.transcript.write(data)
        self.transcript.flush()
        self.buffer += data

    def line(self):
        while b"\n" not in self.buffer:
            self.receive()
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line

    def reply(self, key):
        """Sends the reply for key and answers it; None when the session is to end."""
        text = self.rules.next(key)
        if text == "@close":
            return None
        if text.startswith("@drop:"):
            self.send("354 go ahead")
            self.drop_after(int(text[6:]))
            return None
        if text != "@silent":
            self.send(text)
        return text

    def send(self, text):
        self.conn.sendall(text.replace("\\r\\n", "\r\n").encode("latin-1") + b"\r\n")

    def drop_after(self, count):
        while len(self.buffer) < count:
            self.receive()
        # A reset, so the client's next send fails at once.
        self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    def data(self):
        while b"\r\n.\r\n" not in b"\r\n" + self.buffer:
            self.receive()
        at = (b"\r\n" + self.buffer).index(b"\r\n.\r\n")
        self.buffer = self.buffer[at + 3:]

    def run(self):
        if self.reply("greeting") is None:
            return
        while True:
            verb = self.line().split(b" ")[0].strip().upper().decode("latin-1")
            sent = self.reply(verb)
            if sent is None:
                return
            if verb == "DATA" and sent.startswith("354"):
                self.data()
                if self.reply(".") is None:
                    return
            if verb == "QUIT":
                return


def main():
    transcript = open(sys.argv[1], "ab")
    rules = Rules(sys.argv[2:])
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    print("PORT %d" % server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        try:
            Session(conn, rules, transcript).run()
        except (EOFError, OSError):
            pass
        conn.close()


main()
