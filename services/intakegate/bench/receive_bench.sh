#!/usr/bin/env bash
# Receive benchmark (not a test): the same SMTP load from Postfix's
# smtp-source against Intakegate with Outbearer delivering into a mailbox, and
# against a private Postfix delivering into a maildir (virtual(8)), both on
# free loopback ports, alternating three runs each. A run lasts until the
# last message is in the mailbox (durable delivery on both sides, the same
# work). Then one smaller load per side runs under strace to count the sync
# calls per delivered message (fsync, fdatasync, sync_file_range, syncfs) of
# the receiving and delivering processes, and the memory an idle, greeted
# connection costs the receiver. Prints medians and ratios. A last row sends
# BIG_MESSAGES (default 3) messages of BIG_BYTES (default 20,000,000) over one
# connection: the data past the receiver's first MiB goes through its spill
# file.
#
# SESSIONS (default "1 20") lists the numbers of connections to load with.
# The private Postfix has its own configuration, queue and data folders in a
# temporary folder and is stopped at the end; a system instance is never
# touched. Run as root (Postfix's master needs it). Its process limit (and so
# its listen backlog) is raised above the largest session count: with the
# stock 100 smtpd processes, clients beyond them queue for a free one and the
# anchor measures waiting, not delivering.
set -euo pipefail
cd "$(dirname "$0")/../../.."
top=$(pwd)
build=${MERVANE_BENCH_BUILD:-build-bench}
small=${SMALL_MESSAGES:-2000}
large=${LARGE_MESSAGES:-10000}
idle=${IDLE_CONNECTIONS:-1000}
sessions=${SESSIONS:-"1 20"}
big=${BIG_MESSAGES:-3}
big_bytes=${BIG_BYTES:-20000000}

if ! command -v smtp-source >/dev/null; then
    echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq postfix >/dev/null
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMERVANE_TESTS=OFF \
          -DMERVANE_BENCHMARKS=OFF >/dev/null
fi
cmake --build "$build" --target Intakegate Outbearer mvreg mailbox Cofferplug0 Rosterplug2 \
      Rosterplug4 >/dev/null

work=$(mktemp -d /var/tmp/receive-bench.XXXXXX)
chmod 0755 "$work" # Postfix's own users work below it
mg_pid=
ob_pid=
pf=$work/postfix
most=1
for load in $sessions; do [ "$load" -gt "$most" ] && most=$load; done
cleanup() {
    postfix -c "$pf/etc" stop >/dev/null 2>&1 || true
    for pid in $mg_pid $ob_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
ulimit -n 8192 || true
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
    for _ in $(seq 1 200); do
        python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),1).close()" \
            2>/dev/null && return 0
        sleep 0.1
    done
    echo "nothing listens on $1" >&2
    return 1
}

# ---- Intakegate and Outbearer in their own root, one mailbox ----------------
export MERVANE_ROOT=$work/root
export MERVANE_LISTEN_ADDRESS=127.0.0.1 # loopback only
export MERVANE_PLUGIN_DIR=$top/$build/lib
mkdir -p -m 0700 "$MERVANE_ROOT"
mvreg=$top/$build/bin/mvreg
mg_port=$(free_port)
services='HKLM\SYSTEM\CurrentControlSet\Services'
printf 'key HKLM\\Software\\Tellane\\Mervane\nkey %s\\Outbearer\\Parameters\nkey %s\\Intakegate\\Parameters\n' \
    "$services" "$services" | "$mvreg" import -
"$mvreg" set 'HKLM\Software\Tellane\Mervane' DefaultDomainName sz example.test
"$mvreg" set 'HKLM\Software\Tellane\Mervane' DomainNameServer sz 127.0.0.1
"$mvreg" set 'HKLM\Software\Tellane\Mervane' RegistryFormatVersion dword 3
"$mvreg" set "$services\\Intakegate\\Parameters" PortNo dword "$mg_port"
"$top/$build/bin/mailbox" -create bench 0 >/dev/null
mg_inbox=$("$top/$build/bin/mailbox" -get bench MailboxDirectory | sed 's/^[^=]*= *//')/INBOX
mkdir -p -m 0700 "$mg_inbox"
"$top/$build/bin/Intakegate" >"$work/intakegate.out" 2>&1 &
mg_pid=$!
"$top/$build/bin/Outbearer" >"$work/outbearer.out" 2>&1 &
ob_pid=$!

# ---- A private Postfix -----------------------------------------------------
pf_port=$(free_port)
mkdir -p "$pf/etc" "$pf/queue" "$pf/data"
cp /etc/postfix/master.cf "$pf/etc/master.cf" 2>/dev/null || cp /usr/share/postfix/master.cf.dist "$pf/etc/master.cf"
# Only our smtpd listens: drop the stock smtp inet line, add ours without chroot.
sed -i '/^smtp[[:space:]]\+inet/d' "$pf/etc/master.cf"
echo "127.0.0.1:$pf_port inet n - n - - smtpd" >>"$pf/etc/master.cf"
cat >"$pf/etc/main.cf" <<CONF
compatibility_level = 3.6
queue_directory = $pf/queue
data_directory = $pf/data
myhostname = bench.invalid
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
default_transport = discard:
relay_transport = discard:
local_transport = discard:
alias_maps =
alias_database =
virtual_mailbox_domains = example.test
virtual_mailbox_base = $work/vmail
virtual_mailbox_maps = static:bench/
virtual_uid_maps = static:$(id -u nobody)
virtual_gid_maps = static:$(id -g nobody)
virtual_minimum_uid = 1
smtpd_relay_restrictions = permit_mynetworks, reject
message_size_limit = $((big_bytes * 2))
virtual_mailbox_limit = $((big_bytes * 2))
default_process_limit = $((most + 100))
maillog_file = $pf/maillog
maillog_file_prefixes = $work
CONF
chown postfix "$pf/data"
mkdir -p "$work/vmail/bench/tmp" "$work/vmail/bench/new" "$work/vmail/bench/cur"
chown -R nobody:"$(id -gn nobody)" "$work/vmail"
pf_inbox=$work/vmail/bench/new
postfix -c "$pf/etc" check >/dev/null 2>&1 || true
postfix -c "$pf/etc" start >/dev/null 2>&1

wait_port "$mg_port"
wait_port "$pf_port"

# Messages delivered into a mailbox folder: Mervane's INBOX holds them as
# "*.MSG" (a copy is written under another name first), a maildir's new/
# only whole ones.
count() { find "$1" -maxdepth 1 -type f ! -name '.*' ! -name '*.TMP' ! -name '*.MSF' | wc -l; }
# Waits until folder holds want messages (at most ten minutes).
wait_count() { # folder want
    python3 - "$1" "$2" <<'PY'
import os, sys, time
folder, want = sys.argv[1], int(sys.argv[2])
end = time.monotonic() + 600
def whole(n):
    return not n.startswith('.') and not n.endswith(('.TMP', '.MSF'))
while time.monotonic() < end:
    if sum(1 for n in os.listdir(folder) if whole(n)) >= want:
        sys.exit(0)
    time.sleep(0.02)
sys.exit("only part of the mail arrived in " + folder)
PY
}
# One run: delivered messages/second for count messages of bytes (default
# 5 KiB) over sessions connections, from the start of sending until the last
# is in the mailbox.
run() { # port inbox sessions count [bytes]
    local start end before
    before=$(count "$2")
    start=$(date +%s.%N)
    smtp-source -s "$3" -m "$4" -l "${5:-5120}" -f sender@client.invalid -t bench@example.test \
        -M bench.invalid "127.0.0.1:$1" >/dev/null
    wait_count "$2" $((before + $4))
    end=$(date +%s.%N)
    python3 -c "print('%.1f' % ($4 / ($end - $start)))"
}
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
# Sync calls per delivered message of the processes given and their children
# (also those made meanwhile), for 200 messages sent by one session.
syncs() { # port inbox pid...
    local port=$1 inbox=$2 out=$work/strace.out before pids=()
    shift 2
    for pid in "$@"; do
        pids+=(-p "$pid")
        for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do pids+=(-p "$child"); done
    done
    strace -f -c -o "$out" -e trace=fsync,fdatasync,sync_file_range,syncfs,sync "${pids[@]}" \
        >/dev/null 2>&1 &
    local tracer=$!
    sleep 1 # attached before the first message
    before=$(count "$inbox")
    smtp-source -s 1 -m 200 -l 5120 -f sender@client.invalid -t bench@example.test \
        -M bench.invalid "127.0.0.1:$port" >/dev/null
    wait_count "$inbox" $((before + 200))
    sleep 1 # the last deliveries' clean-up
    kill -INT "$tracer"
    wait "$tracer" 2>/dev/null || true
    awk '$NF ~ /^(fsync|fdatasync|sync_file_range|syncfs|sync)$/ { n += $4 } END { printf "%.1f", n / 200 }' "$out"
}

for load in $sessions; do
    count_messages=$small
    [ "$load" -gt 1 ] && count_messages=$large
    mgr=() pfr=()
    for _ in 1 2 3; do
        mgr+=("$(run "$mg_port" "$mg_inbox" "$load" "$count_messages")")
        pfr+=("$(run "$pf_port" "$pf_inbox" "$load" "$count_messages")")
    done
    m=$(median "${mgr[@]}")
    p=$(median "${pfr[@]}")
    echo "$load connection(s), $count_messages messages of 5 KiB delivered: Mervane $m msg/s (${mgr[*]}), Postfix $p msg/s (${pfr[*]}), ratio $(python3 -c "print('%.2f' % ($m / $p))")"
done
if [ "$big" -gt 0 ]; then
    mgr=() pfr=()
    for _ in 1 2 3; do
        mgr+=("$(run "$mg_port" "$mg_inbox" 1 "$big" "$big_bytes")")
        pfr+=("$(run "$pf_port" "$pf_inbox" 1 "$big" "$big_bytes")")
    done
    m=$(median "${mgr[@]}")
    p=$(median "${pfr[@]}")
    echo "1 connection, $big messages of $big_bytes bytes delivered: Mervane $m msg/s (${mgr[*]}), Postfix $p msg/s (${pfr[*]}), ratio $(python3 -c "print('%.2f' % ($m / $p))")"
fi
echo "Postfix limits: default_process_limit $((most + 100)) (listen backlog alike), loopback exempt from client limits"
if command -v strace >/dev/null; then
    pf_master=$(awk '{print $1}' "$pf/queue/pid/master.pid")
    echo "sync calls per delivered message (one session): Mervane $(syncs "$mg_port" "$mg_inbox" "$mg_pid" "$ob_pid"), Postfix $(syncs "$pf_port" "$pf_inbox" "$pf_master")"
fi

# Idle connections: greeted and silent; the receiver's resident memory growth.
before=$(awk '/^VmRSS/ {print $2}' "/proc/$mg_pid/status")
after=$(python3 - "$mg_port" "$idle" "$mg_pid" <<'PY'
import socket, sys, time
port, count, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
conns = [socket.create_connection(('127.0.0.1', port)) for _ in range(count)]
for s in conns:
    s.recv(512)
time.sleep(1)
with open('/proc/%s/status' % pid) as f:
    print([l for l in f if l.startswith('VmRSS')][0].split()[1])
for s in conns:
    s.close()
PY
)
echo "$idle idle connections: RSS $before KiB -> $after KiB, $(( (after - before) * 1024 / idle )) bytes per connection"
