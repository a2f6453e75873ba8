#!/usr/bin/env bash
# Receive benchmark (not a test): the same SMTP load from Postfix's
# smtp-source against Intakegate and against a private Postfix, both on free
# loopback ports, alternating three runs each; then the memory an idle,
# greeted connection costs the receiver. Prints medians and ratios.
#
# The private Postfix has its own configuration, queue and data folders in a
# temporary folder, discards what it accepts and is stopped at the end; a
# system instance is never touched. Run as root (Postfix's master needs it).
set -euo pipefail
cd "$(dirname "$0")/../../.."
top=$(pwd)
build=${MERVANE_BENCH_BUILD:-build-bench}
small=${SMALL_MESSAGES:-2000}
large=${LARGE_MESSAGES:-10000}
idle=${IDLE_CONNECTIONS:-1000}

if ! command -v smtp-source >/dev/null; then
    echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq postfix >/dev/null
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMERVANE_TESTS=ON \
      -DMERVANE_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target Intakegate mvreg Cofferplug0 Rosterplug2 Rosterplug4 >/dev/null

work=$(mktemp -d /var/tmp/receive-bench.XXXXXX)
chmod 0755 "$work" # Postfix's own users work below it
mg_pid=
pf=$work/postfix
cleanup() {
    postfix -c "$pf/etc" stop >/dev/null 2>&1 || true
    if [ -n "$mg_pid" ]; then
        kill "$mg_pid" 2>/dev/null || true
        wait "$mg_pid" 2>/dev/null || true
    fi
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

# ---- Intakegate in its own root --------------------------------------------
export MERVANE_ROOT=$work/root
mkdir -p -m 0700 "$MERVANE_ROOT"
mvreg=$top/$build/bin/mvreg
mg_port=$(free_port)
services='HKLM\SYSTEM\CurrentControlSet\Services'
printf 'key HKLM\\Software\\Tellane\\Mervane\nkey %s\\Outbearer\nkey %s\\Intakegate\\Parameters\n' \
    "$services" "$services" | "$mvreg" import -
"$mvreg" set 'HKLM\Software\Tellane\Mervane' DefaultDomainName sz example.test
"$mvreg" set 'HKLM\Software\Tellane\Mervane' RegistryFormatVersion dword 3
"$mvreg" set "$services\\Intakegate\\Parameters" PortNo dword "$mg_port"
"$top/$build/bin/Intakegate" >"$work/intakegate.out" 2>&1 &
mg_pid=$!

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
smtpd_relay_restrictions = permit_mynetworks, reject
maillog_file = $pf/maillog
maillog_file_prefixes = $work
CONF
chown postfix "$pf/data"
postfix -c "$pf/etc" check >/dev/null 2>&1 || true
postfix -c "$pf/etc" start >/dev/null 2>&1

wait_port "$mg_port"
wait_port "$pf_port"

# One run: messages/second for count messages over sessions connections.
run() { # port sessions count
    local start end
    start=$(date +%s.%N)
    smtp-source -s "$2" -m "$3" -l 5120 -f sender@client.invalid -t rcpt@remote.invalid \
        -M bench.invalid "127.0.0.1:$1" >/dev/null
    end=$(date +%s.%N)
    python3 -c "print('%.1f' % ($3 / ($end - $start)))"
}
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }

for load in "1 $small" "20 $large"; do
    set -- $load
    mgr=() pfr=()
    for _ in 1 2 3; do
        mgr+=("$(run "$mg_port" "$1" "$2")")
        pfr+=("$(run "$pf_port" "$1" "$2")")
    done
    m=$(median "${mgr[@]}")
    p=$(median "${pfr[@]}")
    echo "$1 connection(s), $2 messages of 5 KiB: Intakegate $m msg/s (${mgr[*]}), Postfix $p msg/s (${pfr[*]}), ratio $(python3 -c "print('%.2f' % ($m / $p))")"
done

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
