#!/usr/bin/python3
"""Four moderators deciding at random while the host is killed under them.

Usage: kill_clients.py BASE_URL LIST EMAIL PASSWORD SECONDS

Each client logs on, opens the Review page of a random listed posting and
posts a random decision with the page's token; a dropped connection, a 5xx
or an expired session means logging on again. Stops when nothing is listed
or the time is up. Prints the number of decisions answered and exits 0.
"""
import html
import http.client
import random
import re
import sys
import threading
import time
import urllib.parse

base, roster, email, password, seconds = sys.argv[1:6]
url = urllib.parse.urlsplit(base)
deadline = time.monotonic() + float(seconds)
answered = [0]
refused = [0]
dropped = [0]
lock = threading.Lock()
empty = threading.Event()


def request(method, target, body=None, cookie=None):
    connection = http.client.HTTPConnection(url.hostname, url.port, timeout=10)
    headers = {}
    if body is not None:
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    if cookie:
        headers["Cookie"] = cookie
    try:
        connection.request(method, target, body=body, headers=headers)
        response = connection.getresponse()
        return response.status, response.getheader("Set-Cookie") or "", response.read().decode(
            "utf-8", "replace")
    finally:
        connection.close()


def log_on():
    form = urllib.parse.urlencode({"Roster": roster, "Email": email, "Password": password})
    status, set_cookie, page = request("POST", url.path + "?Mod1", form)
    session = re.search(r"\?ReStart&amp;([0-9a-f]{30})", page)
    if status != 200 or not set_cookie or not session:
        return None
    return set_cookie.split(";")[0], session.group(1)


def client(seed):
    rng = random.Random(seed)
    session = None
    while time.monotonic() < deadline and not empty.is_set():
        try:
            if session is None:
                session = log_on()
                if session is None:
                    with lock:
                        refused[0] += 1
                    time.sleep(0.05)
                    continue
            cookie, sid = session
            status, _, page = request("GET", f"{url.path}?ReStart&{sid}", cookie=cookie)
            if status != 200 or "Your session has expired" in page:
                session = None
                continue
            names = re.findall(r"\?Mod2&amp;[0-9a-f]{30}&amp;([^\"]+)\"", page)
            if not names:
                if "There are no pending messages" in page:
                    empty.set()
                continue
            name = urllib.parse.unquote(html.unescape(rng.choice(names)))
            status, _, page = request("GET", f"{url.path}?Mod2&{sid}&{urllib.parse.quote(name)}",
                                      cookie=cookie)
            token = re.search(r'NAME=CsrfToken VALUE="([0-9a-f]+)"', page)
            if status != 200 or not token:
                session = None if "Your session has expired" in page else session
                continue
            decision = rng.choice(["Accept", "Reject", "Discard", "Accept", "Reject", "Defer"])
            form = urllib.parse.urlencode({
                "UniqueId": sid, "FileName": name, "Accept": decision, "CsrfToken": token.group(1),
                "RejectReason": "No.", "RejectTo": "poster@far.test"})
            status, _, page = request("POST", f"{url.path}?Mod3", form, cookie=cookie)
            if status == 200:
                with lock:
                    answered[0] += 1
            if "Your session has expired" in page:
                session = None
        except (OSError, http.client.HTTPException):
            # The host was killed mid-request: its session is gone with it.
            with lock:
                dropped[0] += 1
            session = None
            time.sleep(0.02)


threads = [threading.Thread(target=client, args=(n,)) for n in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(answered[0])
print(f"log-ons refused {refused[0]}, requests dropped {dropped[0]}", file=sys.stderr)
