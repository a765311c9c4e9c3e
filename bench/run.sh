#!/usr/bin/env bash
# Times talmerex against cat and cp on a 512 MiB random original in the page cache and prints,
# for every case, the ratio of the times with its goal (the median of many paired rounds, with
# their smallest and largest) and the peak resident memory with its bound.
#
#   bench/run.sh [DATA_FOLDER]
#
# DATA_FOLDER (default build/bench-data) receives the original and one checksum file per case: about
# 1.1 GiB. The cases in which every block differs write their parts files, and cp its copy, into a
# folder of its own in /dev/shm (a tmpfs), so that the disk's speed doesn't count; that takes
# another 512 MiB of memory while it runs. ROUNDS (default 51) sets how many paired rounds each case
# gets; SIZE_MIB (default 512) makes the original that many MiB instead, and is handed on to
# bench/repair.sh (`SIZE_MIB=4 ROUNDS=1 bench/run.sh`: a quick look that every case runs, its
# table's figures meaningless). A round times the case's reference command and talmerex 3 times
# each, one after the other, and takes the ratio of their medians. The rounds go round all cases in
# turn, so that a spell of load on the machine falls on every case alike. Both commands of every
# pair run on the one core CORE (default the last), through taskset: a process that the system moves
# between cores loses its caches, which costs the two commands of a pair unequally. CASES, a list of
# case names separated by spaces, runs only those cases (all by default); TOOL, CHECKSUM_TOOL and
# APPLY_TOOL, other builds of talmerex, talmerex-checksum and talmerex-apply to time instead of
# those built here. A case whose program is neither built here nor given is skipped, saying so.
#
# How the inputs got into the page cache changes every time measured: pages that the generator
# wrote stay in the cache in the form the writes gave them, and reading them measured slower
# here than reading pages that a read brought in (cat of 512 MiB: about 90 against 44 ms on one
# machine, 31 against 25 ms on another). So every input is first evicted from the cache (written
# out and dropped: dd oflag=nocache conv=fdatasync) and then read back with cat, whether it was
# made in this run or an earlier one; only the case written4k runs on a second original,
# written4k.bin, made again by the generator in every run and never evicted, so that the clean
# scan is measured in both states. The files in /dev/shm are memory themselves, and stay as
# written.
#
# Then, unless CASES leaves it out, the pull over ssh of bench/repair.sh (case name repair-pull):
# talmerex-repair against rsync.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/perf"
data=${1:-$root/build/bench-data}
rounds=${ROUNDS:-51}
size=$((${SIZE_MIB:-512} * 1024 * 1024))
rss_bound_kib=$((16 * 1024))
core=${CORE:-$(($(nproc) - 1))}
pin="taskset -c $core"

# hyperfine, GNU time (/usr/bin/time) and the build tools.
bash "$root/.ci/install-missing" hyperfine time cmake g++

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTALMEREX_BENCH=ON \
    >/dev/null
cmake --build "$build" -j 4 --target talmerex make_bench_data >/dev/null
tool=${TOOL:-$build/src/talmerex/talmerex}
make_data="$build/bench/make_bench_data"

# The companion programs, where this tree has them: built when the build knows their targets, and
# their cases skipped, saying so, where it doesn't.
targets=$(cmake --build "$build" --target help 2>/dev/null || true)
program_of() {
    local target=$1
    grep -q "\.\.\. $target\$" <<<"$targets" || return 0
    cmake --build "$build" -j 4 --target "$target" >/dev/null
    find "$build/src" -type f -name "$target" -perm -u+x | head -n 1
}
checksum_tool=${CHECKSUM_TOOL:-$(program_of talmerex-checksum)}
apply_tool=${APPLY_TOOL:-$(program_of talmerex-apply)}

mkdir -p "$data"
data=$(cd "$data" && pwd)
shm=$(mktemp -d /dev/shm/talmerex-bench-XXXXXX)
trap 'rm -rf "$shm"' EXIT
cd "$data"
if [ ! -f original.bin ] || [ "$(stat -c %s original.bin)" -ne "$size" ]; then
    echo "making a $((size >> 20)) MiB random original in $data" >&2
    rm -f ./*.pcs
    "$make_data" original original.bin "$size"
fi

# name:block size:kind:goal. The kinds: same and differ, talmerex with no block or every block
# differing; checksum, talmerex-checksum on a copy; apply-sparse and apply-all, talmerex-apply
# with one block in a hundred or every block to replace. Each same case's original is a hard link
# to the same file, so that all of them share its pages in the cache, and so is the copy of the
# checksum cases; a differing case's is a symbolic link in $shm. Before each run of a differing
# case every parts file and copy of those cases in $shm goes, so that at most one of them takes
# memory. An apply case's copy lies in $shm with its parts file (made by talmerex from a checksum
# file in which those blocks differ) and that checksum file beside it, so that talmerex-apply runs
# with all its checks, as a user runs it; before each run the copy is made again from a pristine
# copy there: the damaged copy that the checksum file describes (the generator raises the sum of
# each of those blocks by one), so that each block a record replaces has its stored checksum and
# the apply makes the copy the original again.
shm_parts=()
written=()
cases=(same4:4:same:1.2 same64:64:same:1.15 same4k:4096:same:1.1 same64k:65536:same:1.1
    same1m:1048576:same:1.1 same16m:16777216:same:1.1 same256m:268435456:same:1.15
    written4k:4096:written:1.1
    differ4k:4096:differ:1.0 differ1m:1048576:differ:1.0
    checksum4k:4096:checksum:1.1 checksum1m:1048576:checksum:1.1
    checksum256m:268435456:checksum:1.1
    apply-sparse:4096:apply-sparse:0.1 apply-all:4096:apply-all:2.0)
chosen=()
for c in "${cases[@]}"; do
    IFS=: read -r name block kind goal <<<"$c"
    [ -z "${CASES:-}" ] || [[ " $CASES " == *" $name "* ]] || continue
    if [ "$kind" = checksum ] && [ -z "$checksum_tool" ]; then
        echo "skipping case $name: talmerex-checksum is not built here" >&2
    elif [[ "$kind" == apply-* ]] && [ -z "$apply_tool" ]; then
        echo "skipping case $name: talmerex-apply is not built here" >&2
    else
        chosen+=("$c")
    fi
done
cases=("${chosen[@]}")
for c in "${cases[@]}"; do
    IFS=: read -r name block kind goal <<<"$c"
    case $kind in
    same)
        [ -f "$name.pcs" ] || "$make_data" checksums original.bin "$block" same "$name.pcs"
        ln -f original.bin "$name.bin"
        ;;
    written)
        # The same bytes as original.bin, in the cache as the generator's writes left them.
        rm -f "$name.bin" "$name.pcs"
        "$make_data" original "$name.bin" "$size"
        "$make_data" checksums "$name.bin" "$block" same "$name.pcs"
        written+=("$name.bin" "$name.pcs")
        ;;
    differ)
        [ -f "$name.pcs" ] || "$make_data" checksums original.bin "$block" differ "$name.pcs"
        ln -s "$data/original.bin" "$shm/$name.bin"
        shm_parts+=("$shm/$name.prt")
        cp "$name.pcs" "$shm/$name.pcs"
        ;;
    checksum)
        ln -f original.bin copy.bin
        ;;
    apply-*)
        differing=one-in-100
        [ "$kind" = apply-all ] && differing=differ
        [ -f "$name.pcs" ] || "$make_data" checksums original.bin "$block" "$differing" "$name.pcs"
        ln -s "$data/original.bin" "$shm/$name.bin"
        cp "$name.pcs" "$shm/$name.pcs"
        "$tool" "$shm/$name.bin" >/dev/null
        rm "$shm/$name.bin"
        "$make_data" damaged original.bin "$block" "$differing" "$shm/$name.pristine"
        # One changed byte in each block to replace, and none elsewhere.
        blocks=$(((size + block - 1) / block))
        [ "$kind" = apply-all ] || blocks=$(((blocks + 99) / 100))
        changed=$({ cmp -l original.bin "$shm/$name.pristine" || true; } | wc -l)
        [ "$changed" -eq "$blocks" ] ||
            { echo "case $name: the damaged copy differs in $changed bytes, not $blocks" >&2
              exit 1; }
        # Once beforehand: the checked apply takes this copy and makes it the original.
        cp "$shm/$name.pristine" "$shm/$name.bin"
        "$apply_tool" "$shm/$name.bin" >/dev/null ||
            { echo "case $name: talmerex-apply refused the damaged copy" >&2; exit 1; }
        cmp -s original.bin "$shm/$name.bin" ||
            { echo "case $name: talmerex-apply left the copy unlike the original" >&2; exit 1; }
        ;;
    esac
done
# Every input but the written ones out of the cache, then read back in.
evicted=()
for f in original.bin ./*.pcs; do
    [[ " ${written[*]} " == *" ${f#./} "* ]] || evicted+=("$f")
done
for f in "${evicted[@]}"; do
    dd if=/dev/null of="$f" oflag=nocache conv=notrunc,fdatasync count=0 status=none
done
resident=$(fincore --bytes --noheadings --output RES "${evicted[@]}" 2>/dev/null |
    awk '{s += $1} END {print s + 0}')
cat "${evicted[@]}" >/dev/null
cache_note="original.bin and every checksum file evicted from the page cache ($resident bytes"
cache_note+=" of them left there, by fincore) and read back with cat"
[ ${#written[@]} -eq 0 ] || cache_note+="; ${written[*]} as the generator wrote them in this run"

# The commands of a case ($1 its name, $2 its kind, $3 its block size): its reference, the
# program timed, and what to do before each run. hyperfine discards the commands' output.
reference_of() {
    case $2 in
    same | written) echo "cat $data/$1.bin $data/$1.pcs" ;;
    checksum) echo "cat $data/copy.bin" ;;
    apply-sparse) echo "cat $shm/$1.bin" ;;
    *) echo "cp $data/original.bin $shm/copy.bin" ;;
    esac
}
tool_of() {
    case $2 in
    same | written) echo "$tool $data/$1.bin" ;;
    differ) echo "$tool $shm/$1.bin" ;;
    checksum) echo "$checksum_tool $data/copy.bin $3" ;;
    apply-*) echo "$apply_tool $shm/$1.bin" ;;
    esac
}
pinned() { echo "$pin $1"; }
prepare_of() {
    case $2 in
    same | written | checksum) echo "" ;;
    differ) echo "rm -f $shm/copy.bin ${shm_parts[*]}" ;;
    apply-sparse) echo "cp $shm/$1.pristine $shm/$1.bin" ;;
    apply-all) echo "sh -c 'rm -f $shm/copy.bin && cp $shm/$1.pristine $shm/$1.bin'" ;;
    esac
}

# One round of a case: prints "ratio tool_seconds reference_seconds", each a median of 3 runs.
round() {
    local name=$1 kind=$2 block=$3 csv args
    csv=$(mktemp)
    args=(-N --warmup 1 --runs 3 --export-csv "$csv")
    local prepare
    prepare=$(prepare_of "$name" "$kind")
    [ -n "$prepare" ] && args+=(--prepare "$prepare")
    if ! hyperfine "${args[@]}" "$(pinned "$(reference_of "$name" "$kind")")" \
        "$(pinned "$(tool_of "$name" "$kind" "$block")")" >"$csv.out" 2>"$csv.err"; then
        echo "case $name: hyperfine failed:" >&2
        cat "$csv.out" "$csv.err" >&2
        exit 1
    fi
    rm -f "$csv.out" "$csv.err"
    # Columns: command, mean, stddev, median, user, system, min, max (seconds).
    awk -F, 'NR == 2 {r = $4} NR == 3 {t = $4} END {print t / r, t, r}' "$csv"
    rm -f "$csv"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
declare -A ratios tool_times reference_times
for ((r = 1; r <= rounds; r++)); do
    printf '\rround %d of %d' "$r" "$rounds" >&2
    for c in "${cases[@]}"; do
        IFS=: read -r name block kind goal <<<"$c"
        measured=$(round "$name" "$kind" "$block") || exit 1
        read -r ratio tool_s reference_s <<<"$measured"
        ratios[$name]+="$ratio "
        tool_times[$name]+="$tool_s "
        reference_times[$name]+="$reference_s "
    done
done
printf '\r%*s\r' 20 '' >&2
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
# Other work's memory can push the inputs out of the cache during the rounds: how much of them
# is still there.
still_resident=$(fincore --bytes --noheadings --output RES "${evicted[@]}" 2>/dev/null |
    awk '{s += $1} END {print s + 0}')
input_bytes=$(stat -c %s "${evicted[@]}" | awk '{s += $1} END {print s + 0}')
# fincore counts whole pages, so a file's last one counts in full.
cache_note+="; after the rounds $(awk -v r="$still_resident" -v t="$input_bytes" \
    'BEGIN {printf "%.1f of their %.1f MiB", r / 1048576, t / 1048576}') were in the cache"

# Smallest, median and largest of the numbers in $1.
spread() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g |
    awk '{v[NR] = $1} END {m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        print v[1], m, v[NR]}'; }

# Peak resident memory of the program timed on a case, in KiB: the largest of three runs.
peak_rss() {
    local name=$1 kind=$2 block=$3 peak=0 kib
    for _ in 1 2 3; do
        eval "$(prepare_of "$name" "$kind")"
        # shellcheck disable=SC2046
        kib=$(/usr/bin/time -f %M $(tool_of "$name" "$kind" "$block") 2>&1 >/dev/null | tail -n 1)
        [ "$kib" -gt "$peak" ] && peak=$kib
    done
    case $kind in same | written | differ) rm -f "$data/$name.prt" "$shm/$name.prt" ;; esac
    echo "$peak"
}

# The case's label and its reference, for the table.
label_of() {
    local b
    b=$(pretty "$3")
    case $2 in
    same) echo "no block differs, blocks of $b|\`cat ORIGINAL CHECKSUMFILE\`" ;;
    written) echo "no block differs, blocks of $b, inputs as written|\`cat ORIGINAL CHECKSUMFILE\`" ;;
    differ) echo "every block of $b differs, into a tmpfs|\`cp ORIGINAL COPY\`, into a tmpfs" ;;
    checksum) echo "talmerex-checksum, blocks of $b|\`cat COPY > /dev/null\`" ;;
    apply-sparse) echo "talmerex-apply, 1 % of the $b blocks, in a tmpfs|\`cat COPY > /dev/null\`" ;;
    apply-all) echo "talmerex-apply, every $b block, into a tmpfs|\`cp ORIGINAL COPY\`, into a tmpfs" ;;
    esac
}

pretty() { awk -v b="$1" 'BEGIN {
    if (b >= 1048576) print b / 1048576 " MiB"; else if (b >= 1024) print b / 1024 " KiB"; else print b " B" }'; }

echo "talmerex scan benchmark: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 |
    sed 's/^ //'), Linux $(uname -r); $rounds paired rounds per case, 3 runs of each command a round,"
echo "both pinned to core $core; load average $load_before before the rounds, $load_after after them"
echo "Page cache: $cache_note."
echo
echo "| case | compared with | goal | ratio: min | median | max | program | reference | peak RSS | verdict |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for c in "${cases[@]}"; do
    IFS=: read -r name block kind goal <<<"$c"
    read -r low mid high <<<"$(spread "${ratios[$name]}")"
    read -r _ tool_s _ <<<"$(spread "${tool_times[$name]}")"
    read -r _ reference_s _ <<<"$(spread "${reference_times[$name]}")"
    rss=$(peak_rss "$name" "$kind" "$block")
    verdict=$(awk -v r="$mid" -v g="$goal" 'BEGIN {print (r <= g) ? "ok" : "MISSED"}')
    [ "$rss" -le "$rss_bound_kib" ] || verdict="$verdict, RSS MISSED"
    IFS='|' read -r label reference <<<"$(label_of "$name" "$kind" "$block")"
    printf '| %s | %s | at most %sx | %.2fx | %.2fx | %.2fx | %.0f ms | %.0f ms | %.1f MiB | %s |\n' \
        "$label" "$reference" "$goal" "$low" "$mid" "$high" "$(awk -v s="$tool_s" 'BEGIN {print s * 1000}')" \
        "$(awk -v s="$reference_s" 'BEGIN {print s * 1000}')" "$(awk -v k="$rss" 'BEGIN {print k / 1024}')" \
        "$verdict"
done
echo
echo "Peak RSS bound: $((rss_bound_kib / 1024)) MiB at every block size. Times are medians over the rounds."

if [ -z "${CASES:-}" ] || [[ " $CASES " == *" repair-pull "* ]]; then
    echo
    bash "$root/bench/repair.sh"
fi
