#!/usr/bin/env bash
# Times a pull over ssh to this machine by talmerex-repair against rsync over the same ssh, and
# counts the bytes each moves: a 256 MiB random original (SIZE_MIB names another size) and a
# copy with 300 scattered one-byte changes, both in a tmpfs, so that neither disk counts.
#
#   bench/repair.sh
#   SIZE_MIB=4 ROUNDS=1 bash bench/repair.sh     # a quick look that it works
#
# Its OpenSSH server is set up as the tests over ssh set up theirs, by the same script
# (tests/talmerex-repair/sshd_setup.sh): host and client keys made for the run, public-key login
# of this user only, the sessions' PATH led by the folder of the talmerex-repair timed, HOME an
# empty folder of its own, and ssh's ProxyCommand starting `sshd -i` for each session, so that
# nothing listens and nothing is left running when it ends. The commands:
#
#   talmerex-repair -e "ssh -F CONFIG" 127.0.0.1:SHM/original.bin SHM/copy.bin
#   rsync -I --inplace --no-whole-file -e "ssh -F CONFIG" 127.0.0.1:SHM/original.bin SHM/copy.bin
#
# Before each run the copy is made again from its damaged pristine form (hyperfine's --prepare,
# outside the timing). ROUNDS (default 21) paired rounds: each runs rsync and talmerex-repair 3
# times each, one after the other, and takes the ratio of their medians; the table shows the
# smallest, median and largest ratio and the median times. The local side (the command and its
# ssh) runs on the cores CLIENT_CORES, the server (each session's sshd, and so the session and the
# remote program) on SERVER_CORES, through taskset (the server's in its ProxyCommand): by default
# the last two cores and the two before them, so that the two sides don't take each other's core
# but each keeps to its own.
#
# The bytes moved are counted twice for each program, in a run of its own: on the link, from
# ssh's own count at the end of the session ("Transferred: sent N, received M bytes", at
# LogLevel VERBOSE; the encrypted stream with ssh's framing and key exchange), and rsync's own
# "Total bytes sent/received" (--stats), the bytes through ssh's standard input and output.
# Every run is checked: the copy ends byte-identical to the original.
#
# REPAIR_TOOL names another build of talmerex-repair to time; without it, the one built in
# build/perf, and where this tree has none, rsync alone is measured, saying so. Needs about
# three times SIZE_MIB in /dev/shm.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/perf"
rounds=${ROUNDS:-21}
size=$((${SIZE_MIB:-256} * 1024 * 1024))
changes=300
cores=$(nproc)
if [ "$cores" -ge 4 ]; then
    client_cores=${CLIENT_CORES:-$((cores - 1)),$((cores - 2))}
    server_cores=${SERVER_CORES:-$((cores - 3)),$((cores - 4))}
else
    client_cores=${CLIENT_CORES:-0-$((cores - 1))}
    server_cores=${SERVER_CORES:-0-$((cores - 1))}
fi
time_goal=0.4
bytes_goal=0.4

bash "$root/.ci/install-missing" hyperfine openssh-server openssh-client rsync cmake g++

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTALMEREX_BENCH=ON \
    >/dev/null
cmake --build "$build" -j 4 --target make_bench_data >/dev/null
make_data="$build/bench/make_bench_data"
repair=${REPAIR_TOOL:-}
# The list of targets whole, before grep reads it: grep -q would end the pipe early.
targets=$(cmake --build "$build" --target help 2>/dev/null || true)
if [ -z "$repair" ] && grep -q '\.\.\. talmerex-repair$' <<<"$targets"; then
    cmake --build "$build" -j 4 --target talmerex-repair >/dev/null
    repair=$(find "$build/src" -type f -name talmerex-repair -perm -u+x | head -n 1)
fi
if [ -z "$repair" ]; then
    echo "talmerex-repair is not built here: rsync alone is measured" >&2
else
    repair=$(cd "$(dirname "$repair")" && pwd)/$(basename "$repair")
fi

shm=$(mktemp -d /dev/shm/talmerex-repair-bench-XXXXXX)
finish() {
    rm -rf "$shm"
}
trap finish EXIT

# ---- the data: the original, and the copy's pristine damaged form, both in the tmpfs
echo "making a $((size >> 20)) MiB random original and a copy with $changes changed bytes in $shm" >&2
"$make_data" original "$shm/original.bin" "$size"
cp "$shm/original.bin" "$shm/copy.pristine"
# One byte in each of $changes equal spans, at a random place in it, turned into its complement
# (so that it surely differs); the same places every run.
perl -e '
    my ($name, $count) = @ARGV;
    srand(23);
    open(my $file, "+<:raw", $name) or die "$name: $!\n";
    my $span = int((-s $file) / $count);
    for my $i (0 .. $count - 1) {
        my $at = $i * $span + int(rand($span));
        seek($file, $at, 0) && read($file, my $byte, 1) == 1 or die "$name: read at $at\n";
        seek($file, $at, 0) && print $file chr(ord($byte) ^ 0xFF) or die "$name: $!\n";
    }
    close($file) or die "$name: $!\n";' "$shm/copy.pristine" "$changes"
differing=$({ cmp -l "$shm/original.bin" "$shm/copy.pristine" || true; } | wc -l)
[ "$differing" -eq "$changes" ] || { echo "the copy differs in $differing bytes, not $changes" >&2; exit 1; }

# ---- the server: its folder, written by the tests' own script, which ends with a session over it
server="$shm/sshd"
mkdir "$server"
program_folders=()
[ -z "$repair" ] || program_folders=("$(dirname "$repair")")
sh "$root/tests/talmerex-repair/sshd_setup.sh" -u "taskset -c $server_cores" "$server" \
    "${program_folders[@]}" >/dev/null || { echo "no OpenSSH server could be set up" >&2; exit 1; }
ssh="ssh -F $server/ssh_config"
if [ -n "$repair" ]; then
    found=$($ssh 127.0.0.1 command -v talmerex-repair || true)
    [ "$found" = "$repair" ] ||
        { echo "the server's sessions find talmerex-repair at '$found', not $repair" >&2; exit 1; }
fi

original="127.0.0.1:$shm/original.bin"
copy="$shm/copy.bin"
rsync_command="rsync -I --inplace --no-whole-file -e '$ssh' $original $copy"
repair_command="$repair -e '$ssh' $original $copy"
prepare="cp $shm/copy.pristine $copy"

# Runs a command line (split as a shell splits it) on the client's cores, the copy made again
# before, and checks the repair; extra words for ssh go into $1.
check_run() {
    local ssh_extra=$1 command=$2
    $prepare
    eval "taskset -c $client_cores ${command//"'$ssh'"/"'$ssh $ssh_extra'"}"
    cmp -s "$shm/original.bin" "$copy" ||
        { echo "after '$command' the copy still differs from the original" >&2; exit 1; }
}

# The bytes on the link as ssh counts them at the end of a session: "sent received".
link_bytes() {
    sed -n 's/^Transferred: sent \([0-9]*\), received \([0-9]*\) bytes.*/\1 \2/p' "$1" | tail -n 1
}

# ---- the bytes
rsync_out=$(check_run "-o LogLevel=VERBOSE -E $shm/rsync-ssh.log" "$rsync_command --stats")
read -r rsync_link_sent rsync_link_received <<<"$(link_bytes "$shm/rsync-ssh.log")"
rsync_sent=$(sed -n 's/^Total bytes sent: \([0-9,]*\).*/\1/p' <<<"$rsync_out" | tr -d ,)
rsync_received=$(sed -n 's/^Total bytes received: \([0-9,]*\).*/\1/p' <<<"$rsync_out" | tr -d ,)
rsync_literal=$(sed -n 's/^Literal data: \([0-9,]*\).*/\1/p' <<<"$rsync_out" | tr -d ,)
if [ -n "$repair" ]; then
    repair_out=$(check_run "-o LogLevel=VERBOSE -E $shm/repair-ssh.log" "$repair_command")
    read -r repair_link_sent repair_link_received <<<"$(link_bytes "$shm/repair-ssh.log")"
fi

# ---- the times
round() {
    local csv
    csv=$(mktemp)
    if ! hyperfine -N --warmup 1 --runs 3 --prepare "$prepare" --export-csv "$csv" \
        "taskset -c $client_cores $rsync_command" "taskset -c $client_cores $repair_command" \
        >"$csv.out" 2>"$csv.err"; then
        echo "hyperfine failed:" >&2
        cat "$csv.out" "$csv.err" >&2
        exit 1
    fi
    rm -f "$csv.out" "$csv.err"
    # Columns: command, mean, stddev, median, user, system, min, max (seconds); the command holds
    # commas (the cores), so the median is counted from the end.
    awk -F, 'NR == 2 {r = $(NF - 4)} NR == 3 {t = $(NF - 4)} END {print t / r, t, r}' "$csv"
    rm -f "$csv"
}
rsync_round() {
    local csv
    csv=$(mktemp)
    hyperfine -N --warmup 1 --runs 3 --prepare "$prepare" --export-csv "$csv" \
        "taskset -c $client_cores $rsync_command" >/dev/null 2>&1 ||
        { echo "hyperfine failed on rsync" >&2; exit 1; }
    awk -F, 'NR == 2 {print "-", "-", $(NF - 4)}' "$csv"
    rm -f "$csv"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
ratios="" repair_times="" rsync_times=""
for ((r = 1; r <= rounds; r++)); do
    printf '\rround %d of %d' "$r" "$rounds" >&2
    if [ -n "$repair" ]; then
        measured=$(round)
    else
        measured=$(rsync_round)
    fi
    read -r ratio repair_s rsync_s <<<"$measured"
    ratios+="$ratio "
    repair_times+="$repair_s "
    rsync_times+="$rsync_s "
done
printf '\r%*s\r' 20 '' >&2
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
# What a session costs before either program moves a byte: ssh's connection, key exchange and
# login, and a remote command that does nothing.
session_csv=$(mktemp)
hyperfine -N --warmup 1 --runs 15 --export-csv "$session_csv" \
    "taskset -c $client_cores $ssh 127.0.0.1 true" >/dev/null 2>&1 ||
    { echo "hyperfine failed on ssh 127.0.0.1 true" >&2; exit 1; }
session_s=$(awk -F, 'NR == 2 {print $(NF - 4)}' "$session_csv")
rm -f "$session_csv"
check_run "" "$rsync_command" >/dev/null
[ -z "$repair" ] || check_run "" "$repair_command" >/dev/null

spread() { tr ' ' '\n' <<<"$1" | sed '/^$/d;/^-$/d' | sort -g |
    awk '{v[NR] = $1} END {if (NR == 0) {print "- - -"; exit}
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print v[1], m, v[NR]}'; }
ms() { awk -v s="$1" 'BEGIN {printf "%.0f ms", s * 1000}'; }
ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
verdict() { awk -v r="$1" -v g="$2" 'BEGIN {print (r <= g) ? "ok" : "MISSED"}'; }

echo "talmerex-repair pull over ssh to this machine (sshd -i for each session): $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo |
    cut -d: -f2 | sed 's/^ //'), Linux $(uname -r), $(ssh -V 2>&1 | cut -d, -f1), $(rsync --version | head -n 1 |
    sed 's/  */ /g; s/ protocol.*//')"
echo "$((size >> 20)) MiB original, $changes scattered one-byte changes, both in a tmpfs; client on cores" \
    "$client_cores, server on cores $server_cores; $rounds paired rounds, 3 runs of each command a round;"
echo "load average $load_before before the rounds, $load_after after them"
echo
read -r _ rsync_mid _ <<<"$(spread "$rsync_times")"
echo "| measure | talmerex-repair | rsync -I --inplace --no-whole-file | ratio: min | median | max | goal | verdict |"
echo "|---|---|---|---|---|---|---|---|"
if [ -n "$repair" ]; then
    read -r low mid high <<<"$(spread "$ratios")"
    read -r _ repair_mid _ <<<"$(spread "$repair_times")"
    printf '| time (median) | %s | %s | %.3fx | %.3fx | %.3fx | at most %sx | %s |\n' \
        "$(ms "$repair_mid")" "$(ms "$rsync_mid")" "$low" "$mid" "$high" "$time_goal" \
        "$(verdict "$mid" "$time_goal")"
    repair_link=$((repair_link_sent + repair_link_received))
    rsync_link=$((rsync_link_sent + rsync_link_received))
    r=$(ratio_of "$repair_link" "$rsync_link")
    printf '| bytes on the link (ssh: sent + received) | %s + %s = %s | %s + %s = %s | | %sx | | at most %sx | %s |\n' \
        "$repair_link_sent" "$repair_link_received" "$repair_link" "$rsync_link_sent" \
        "$rsync_link_received" "$rsync_link" "$r" "$bytes_goal" "$(verdict "$r" "$bytes_goal")"
else
    printf '| time (median) | not built | %s | | | | at most %sx | |\n' "$(ms "$rsync_mid")" "$time_goal"
    printf '| bytes on the link (ssh: sent + received) | not built | %s + %s = %s | | | | at most %sx | |\n' \
        "$rsync_link_sent" "$rsync_link_received" "$((rsync_link_sent + rsync_link_received))" "$bytes_goal"
fi
echo
echo "An ssh session that runs only \`true\` on the same server: $(ms "$session_s") (median of 15)."
echo "rsync's own count (--stats): total bytes sent $rsync_sent, received $rsync_received," \
    "together $((rsync_sent + rsync_received)); literal data $rsync_literal."
if [ -n "$repair" ]; then
    echo "talmerex-repair's own report:"
    sed 's/^/    /' <<<"$repair_out"
fi
