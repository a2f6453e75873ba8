"""A small management-protocol client for the tests: it reads replies as
tokens (atoms, quoted strings, literals, folded lists) up to their status
line, and sends commands whole, pipelined or a byte at a time."""
import hashlib
import re
import socket
import time

STATUS = re.compile(rb'\d{3}( |\r\n)')


class Client:
    def __init__(self, port, timeout=20):
        self.sock = socket.create_connection(('127.0.0.1', port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b''
        self.greeting = self.status()
        m = re.search(r'<[^>]*>$', self.greeting)
        self.challenge = m.group(0) if m else ''

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def trickle(self, data):
        for i in range(len(data)):
            self.sock.sendall(data[i:i + 1])

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError('connection closed')
        self.buf += chunk

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _peek(self):
        while not self.buf:
            self._fill()
        return self.buf[:1]

    def line(self):
        while b'\r\n' not in self.buf:
            self._fill()
        i = self.buf.index(b'\r\n')
        out, self.buf = self.buf[:i], self.buf[i + 2:]
        return out.decode('utf-8', 'surrogateescape')

    def status(self):
        return self.reply()[1]

    def reply(self):
        """(data tokens, status line): lists are Python lists, every other
        token a str."""
        stack = [[]]
        line_start = True
        while True:
            if line_start and len(stack) == 1:
                while b'\r\n' not in self.buf:
                    self._fill()
                if STATUS.match(self.buf):
                    return stack[0], self.line()
            c = self._take(1)
            if c in b' \t':
                continue
            if c == b'\r':
                self._take(1)
                line_start = True
                continue
            line_start = False
            if c == b'(':
                stack.append([])
            elif c == b')':
                done = stack.pop()
                stack[-1].append(done)
            elif c == b'"':
                out = b''
                while True:
                    d = self._take(1)
                    if d == b'"':
                        break
                    if d == b'\\':
                        d = self._take(1)
                    out += d
                stack[-1].append(out.decode('utf-8', 'surrogateescape'))
            elif c == b'{':
                digits = b''
                while self._peek() != b'}':
                    digits += self._take(1)
                self._take(3)  # "}" CR LF
                data = self._take(int(digits))
                stack[-1].append(data.decode('utf-8', 'surrogateescape'))
            else:
                out = c
                while self._peek() not in (b' ', b'\t', b'\r', b'(', b')', b'{'):
                    d = self._take(1)
                    if d == b'\\':
                        d = self._take(1)
                    out += d
                stack[-1].append(out.decode('utf-8', 'surrogateescape'))

    def command(self, text):
        self.send(text + '\r\n')
        return self.status()

    def ask(self, text):
        """(data tokens, status line) of one command; bytes are sent as
        they are (with their own CR LF)."""
        self.send(text if isinstance(text, bytes) else text + '\r\n')
        return self.reply()

    def timed(self, text):
        start = time.monotonic()
        status = self.command(text)
        return status, time.monotonic() - start

    def digest(self, password):
        return hashlib.md5((self.challenge + password).encode()).hexdigest()


def login(port, user, password):
    c = Client(port)
    status = c.command('LOGIN %s %s' % (user, quoted(password)))
    assert status.startswith('210 '), status
    return c


def quoted(text):
    return '"' + text.replace('\\', '\\\\').replace('"', '\\"') + '"'


def literal(data):
    data = data if isinstance(data, bytes) else data.encode()
    return b'{%d}\r\n' % len(data) + data
