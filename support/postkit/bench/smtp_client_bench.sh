#!/usr/bin/env bash
# Compares the SMTP client with Postfix's smtp-source: both send the same
# load, one after the other, into one private smtp-sink on a free loopback
# port, with 1 and 4 sessions; prints both rates and their ratio.
# Usage: smtp_client_bench.sh PATH/TO/postkit_smtp_bench [messages] [body bytes]
set -euo pipefail
bench=${1:?usage: smtp_client_bench.sh PATH/TO/postkit_smtp_bench [messages] [bytes]}
messages=${2:-4000}
size=${3:-4096}
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
root=$(mktemp -d)
user=()
[ "$(id -u)" -eq 0 ] && user=(-u nobody)
/usr/sbin/smtp-sink "${user[@]}" "127.0.0.1:$port" 256 &
sink=$!
trap 'kill "$sink" 2>/dev/null; wait "$sink" 2>/dev/null; rm -rf "$root"' EXIT
for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $port)).close()" 2>/dev/null && break
    sleep 0.1
done
for sessions in 1 4; do
    start=$(date +%s.%N)
    /usr/sbin/smtp-source -d -s "$sessions" -m "$messages" -l "$size" "127.0.0.1:$port"
    end=$(date +%s.%N)
    source_rate=$(python3 -c "print('%.1f' % ($messages / ($end - $start)))")
    ours=$(MERVANE_ROOT=$root "$bench" --host 127.0.0.1 --port "$port" --sessions "$sessions" \
        --messages "$messages" --size "$size" | sed -n 's/^messages_per_second=//p')
    ratio=$(python3 -c "print('%.2f' % ($ours / $source_rate))")
    echo "sessions=$sessions smtp_source=$source_rate postkit_smtp_bench=$ours ratio=$ratio"
done
