#!/usr/bin/env bash
# Times talmerex against cat and cp on a 512 MiB random original in the page cache and prints
# every ratio side by side with its goal, and the peak resident memory with its bound.
#
#   bench/run.sh [DATA_FOLDER]
#
# DATA_FOLDER (default build/bench-data) receives the original, one checksum file per case and,
# while the run lasts, one 512 MiB copy: about 2.2 GiB. ROUNDS (default 7) sets how many paired
# rounds make each median; a round times each command of a pair 3 times, one after the other.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/perf"
data=${1:-$root/build/bench-data}
rounds=${ROUNDS:-7}
size=$((512 * 1024 * 1024))

# hyperfine, GNU time (/usr/bin/time) and the build tools.
bash "$root/.ci/install-missing" hyperfine time cmake g++

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTALMEREX_BENCH=ON \
    >/dev/null
cmake --build "$build" -j 4 --target talmerex make_bench_data >/dev/null
tool="$build/talmerex"
make_data="$build/bench/make_bench_data"

mkdir -p "$data"
cd "$data"
if [ ! -f original.bin ] || [ "$(stat -c %s original.bin)" -ne "$size" ]; then
    echo "making a $((size >> 20)) MiB random original in $data" >&2
    rm -f ./*.pcs
    "$make_data" original original.bin "$size"
fi

# name, block size, whether every block differs; each case's original is a hard link to the
# same file, so that all of them share its pages in the cache.
# The last case has no time goal: it shows the memory bound with a block far larger than the
# read spans.
cases=(same4:4:same same64:64:same same4k:4096:same same64k:65536:same same1m:1048576:same
    differ4k:4096:differ same256m:268435456:same)
for c in "${cases[@]}"; do
    IFS=: read -r name block kind <<<"$c"
    ln -f original.bin "$name.bin"
    [ -f "$name.pcs" ] || "$make_data" checksums original.bin "$block" "$kind" "$name.pcs"
done
cat original.bin ./*.pcs >/dev/null

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# Prints "ratio tool_ms reference_ms": the median over the rounds of the ratio of the two
# medians within a round, and the medians of all the tool's and the reference's times.
paired() {
    local reference=$1 command=$2 prepare=$3
    local csv ratios=() tool_times=() reference_times=()
    csv=$(mktemp)
    for ((r = 0; r < rounds; r++)); do
        local args=(-N --warmup 1 --runs 3 --export-csv "$csv")
        [ -n "$prepare" ] && args+=(--prepare "$prepare")
        hyperfine "${args[@]}" "$reference" "$command" >/dev/null 2>&1
        # Columns: command, mean, stddev, median, user, system, min, max (seconds).
        local ref_median tool_median
        ref_median=$(awk -F, 'NR == 2 {print $4}' "$csv")
        tool_median=$(awk -F, 'NR == 3 {print $4}' "$csv")
        ratios+=("$(awk -v a="$ref_median" -v b="$tool_median" 'BEGIN {print b / a}')")
        tool_times+=("$tool_median")
        reference_times+=("$ref_median")
    done
    rm -f "$csv"
    printf '%s %s %s\n' \
        "$(printf '%s\n' "${ratios[@]}" | median)" \
        "$(printf '%s\n' "${tool_times[@]}" | median | awk '{printf "%.1f", $1 * 1000}')" \
        "$(printf '%s\n' "${reference_times[@]}" | median | awk '{printf "%.1f", $1 * 1000}')"
}

# Peak resident memory of the tool on a case, in KiB: the largest of three runs.
peak_rss() {
    local name=$1 peak=0 kib
    for _ in 1 2 3; do
        kib=$(/usr/bin/time -f %M "$tool" "$name.bin" 2>&1 >/dev/null | tail -n 1)
        [ "$kib" -gt "$peak" ] && peak=$kib
        rm -f "$name.prt"
    done
    echo "$peak"
}

echo "talmerex scan benchmark: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 |
    sed 's/^ //'), Linux $(uname -r); $rounds paired rounds per case"
echo
echo "| case | compared with | goal | measured | talmerex ms | reference ms | peak RSS | RSS bound |"
echo "|---|---|---|---|---|---|---|---|"
row() {
    local name=$1 block=$2 label=$3 reference_label=$4 goal=$5 reference=$6 prepare=$7
    local result ratio tool_ms reference_ms rss bound verdict goal_text
    result=$(paired "$reference" "$tool $name.bin" "$prepare")
    read -r ratio tool_ms reference_ms <<<"$result"
    rss=$(peak_rss "$name")
    bound=$((block / 1024 + 16 * 1024))
    if [ "$goal" = - ]; then
        verdict="no time goal"
        goal_text="-"
    else
        verdict=$(awk -v r="$ratio" -v g="$goal" 'BEGIN {print (r <= g) ? "ok" : "MISSED"}')
        goal_text="at most ${goal}x"
    fi
    [ "$rss" -le "$bound" ] || verdict="$verdict, RSS MISSED"
    printf '| %s | %s | %s | %.2fx (%s) | %s | %s | %.1f MiB | %.1f MiB |\n' \
        "$label" "$reference_label" "$goal_text" "$ratio" "$verdict" "$tool_ms" "$reference_ms" \
        "$(awk -v k="$rss" 'BEGIN {print k / 1024}')" "$(awk -v k="$bound" 'BEGIN {print k / 1024}')"
}
pretty() { awk -v b="$1" 'BEGIN {
    if (b >= 1048576) print b / 1048576 " MiB"; else if (b >= 1024) print b / 1024 " KiB"; else print b " B" }'; }
for c in "${cases[@]}"; do
    IFS=: read -r name block kind <<<"$c"
    case $block in
    4) goal=3 ;;
    64) goal=2 ;;
    4096 | 65536 | 1048576) goal=1.3 ;;
    *) goal=- ;;
    esac
    if [ "$kind" = same ]; then
        row "$name" "$block" "no block differs, blocks of $(pretty "$block")" \
            '`cat ORIGINAL CHECKSUMFILE`' "$goal" "cat $name.bin $name.pcs" ""
    else
        row "$name" "$block" "every block of $(pretty "$block") differs" '`cp ORIGINAL COPY`' 1.5 \
            "cp $name.bin copy.bin" "rm -f copy.bin $name.prt"
    fi
done
rm -f copy.bin ./*.prt
