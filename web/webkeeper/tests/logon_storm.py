#!/usr/bin/python3
"""A storm of failed log-ons beside one right log-on, through lighttpd.

Usage: logon_storm.py BASE_URL GUESSERS EMAIL PASSWORD [ADDRESSES]

GUESSERS connections each post one wrong password for EMAIL, all at once,
from 127.0.0.1 or spread over ADDRESSES loopback addresses (127.1.0.x);
then the right password is posted from 127.0.0.2, again at once after a
busy page. The right log-on must be answered with its page before any
guess whose password was checked (its refusal is held back 2 s), so it
waited neither for the guesses' answers nor for their password checks.
Every guess must be refused, never with an HTTP error: checked, or at
once for too many log-ons from its address or in all. Guesses spread over
addresses must meet the bound for the whole site: some are refused busy.
Exits 0 when all holds, else 1 with the reason on stderr.
"""
import http.client
import select
import socket
import sys
import time
import urllib.parse

base, guessers, email, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
addresses = int(sys.argv[5]) if len(sys.argv) > 5 else 1
url = urllib.parse.urlsplit(base)
path = url.path + "?Authenticate"
REFUSALS = ("The E-mail address or the password given was incorrect.",
            "Too many log-ons from your address are in progress.",
            "Too many log-ons are in progress.")
BUSY = REFUSALS[2]


def form(secret):
    return urllib.parse.urlencode({"Email": email, "Password": secret})


def send_guess(n):
    body = form(f"wrong-{n}").encode()
    source = "127.0.0.1" if addresses == 1 else f"127.1.0.{n % addresses + 1}"
    guess = socket.create_connection((url.hostname, url.port), timeout=60,
                                     source_address=(source, 0))
    guess.sendall(f"POST {path} HTTP/1.1\r\nHost: {url.hostname}\r\nConnection: close\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\n"
                  f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
    return guess


def read_all(connection):
    data = b""
    while chunk := connection.recv(65536):
        data += chunk
    return data.decode("utf-8", "replace")


def main():
    start = time.monotonic()
    guesses = [send_guess(n) for n in range(guessers)]
    sent = time.monotonic()
    for tries in range(1, 101):
        right = http.client.HTTPConnection(url.hostname, url.port, timeout=60,
                                           source_address=("127.0.0.2", 0))
        right.request("POST", path, form(password),
                      {"Content-Type": "application/x-www-form-urlencoded"})
        answer = right.getresponse()
        text = answer.read().decode("utf-8", "replace")
        right.close()
        if BUSY not in text:
            break
    answered = time.monotonic()
    # Any guess answered by now was answered before the right log-on.
    poll = select.poll()
    for guess in guesses:
        poll.register(guess, select.POLLIN)
    early = {fd for fd, _ in poll.poll(0)}
    replies = {n: read_all(g) for n, g in enumerate(guesses) if g.fileno() in early}
    checked = [n for n, reply in replies.items() if REFUSALS[0] in reply]
    print(f"logon_storm: {guessers} guesses from {addresses} addresses sent in "
          f"{sent - start:.2f} s; the right log-on answered {answered - sent:.2f} s later "
          f"({tries} tries), after {len(replies)} guesses, {len(checked)} of them checked")
    if answer.status != 200 or "<TITLE>Managing the" not in text:
        raise AssertionError(f"the right log-on got {answer.status}: {text[:300]}")
    if checked:
        raise AssertionError(f"the right log-on waited {answered - sent:.2f} s, past the "
                             f"held-back answers of {len(checked)} guesses")
    refused = {r: 0 for r in REFUSALS}
    for n, guess in enumerate(guesses):
        reply = replies[n] if n in replies else read_all(guess)
        guess.close()
        found = [r for r in REFUSALS if r in reply]
        if not reply.startswith("HTTP/1.1 200 ") or not found or "Set-Cookie" in reply:
            raise AssertionError(f"guess {n} was answered: {reply[:300]}")
        refused[found[0]] += 1
    print(f"logon_storm: refusals {refused}")
    if refused[REFUSALS[0]] == 0:
        raise AssertionError("no guess had its password checked")
    if addresses > 1 and refused[BUSY] == 0:
        raise AssertionError("every guess was checked: the site bounds no checks")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print(f"logon_storm: {e}", file=sys.stderr)
        sys.exit(1)
    print("logon_storm: ok")
