#!/usr/bin/python3
"""Guessers looping on one account's password beside right log-ons of
another account, all from one client address, through lighttpd.

Usage: logon_loops.py BASE_URL SECONDS GUESSED_EMAIL EMAIL PASSWORD

16 threads each post a wrong password for GUESSED_EMAIL from 127.0.0.1,
again as soon as the answer comes, for SECONDS; meanwhile EMAIL logs on
with PASSWORD from 127.0.0.1 too, twice a second. Every right log-on must
get its page within a few seconds (users behind one gateway are not locked
out by a guesser among them), and the guesses must have been spaced: few
of them had their password checked. Exits 0 when all holds, else 1.
"""
import http.client
import sys
import threading
import time
import urllib.parse

base, seconds, guessed, email, password = (sys.argv[1], float(sys.argv[2]), sys.argv[3],
                                           sys.argv[4], sys.argv[5])
url = urllib.parse.urlsplit(base)
path = url.path + "?Authenticate"
CHECKED = "The password given was incorrect."
LOOPS = 16
RIGHT_WITHIN = 5.0


def post(email_, secret):
    connection = http.client.HTTPConnection(url.hostname, url.port, timeout=60,
                                            source_address=("127.0.0.1", 0))
    connection.request("POST", path, urllib.parse.urlencode({"Email": email_, "Password": secret}),
                       {"Content-Type": "application/x-www-form-urlencoded"})
    answer = connection.getresponse()
    text = answer.read().decode("utf-8", "replace")
    connection.close()
    return answer.status, text


counts = {"checked": 0, "other": 0, "faults": []}
lock = threading.Lock()
end = time.monotonic() + seconds


def guesser(n):
    tries = 0
    while time.monotonic() < end:
        status, text = post(guessed, f"wrong-{n}-{tries}")
        tries += 1
        with lock:
            if status != 200 or "Set-Cookie" in text:
                counts["faults"].append(f"guess answered {status}: {text[:200]}")
            elif CHECKED in text:
                counts["checked"] += 1
            else:
                counts["other"] += 1


threads = [threading.Thread(target=guesser, args=(n,)) for n in range(LOOPS)]
for t in threads:
    t.start()
time.sleep(1.0)
rights = []
while time.monotonic() < end - 0.5:
    start = time.monotonic()
    status, text = post(email, password)
    rights.append((time.monotonic() - start, status, "<TITLE>Managing the" in text, text[:300]))
    time.sleep(0.5)
for t in threads:
    t.join()

print(f"logon_loops: {counts['checked']} guesses checked, {counts['other']} refused at once; "
      f"{len(rights)} right log-ons, slowest {max(r[0] for r in rights):.2f} s")
faults = counts["faults"][:3]
for took, status, page, text in rights:
    if status != 200 or not page:
        faults.append(f"a right log-on got {status}: {text}")
    elif took > RIGHT_WITHIN:
        faults.append(f"a right log-on took {took:.2f} s")
# Three free failures, then one check a second at most, doubling.
if counts["checked"] > 3 + seconds:
    faults.append(f"{counts['checked']} guesses were checked in {seconds} s: not spaced")
if faults:
    print("logon_loops: " + "\nlogon_loops: ".join(faults[:5]), file=sys.stderr)
    sys.exit(1)
print("logon_loops: ok")
