#!/usr/bin/env bash
# What rounds of the hand-made cycle leave wrong, where the sums can't see it: a 64 MiB original,
# random or text, a copy of it damaged in a way that some blocks' sums survive, and rounds of the cycle
# one after the other on that copy at the block sizes given. After each round, whose every
# program reported success, the repaired copy is compared with the original byte by byte; the
# table gives the blocks written, the bytes still wrong, the blocks of the round's size they lie
# in, and whether a strong hash (sha256sum) of the two files agrees. Prints a Markdown table.
#
#   bench/what_the_sums_miss.sh [WORK_FOLDER]
#   SIZE_MIB=4 BLOCK_SIZES="4096 1000" bash bench/what_the_sums_miss.sh     # a quick look
#
# WORK_FOLDER (default build/what-the-sums-miss) receives the originals and a copy: 192 MiB. The
# programs and the data generator are built in build/perf, as bench/run.sh builds them (BUILD
# names another folder). The originals: random, make_bench_data's, from its fixed seed; text, the
# first 64 MiB of `seq 1 8600000` (the numbers, one a line; past the first 6.9 MB every line is
# 8 bytes long), as structured as many real files are. The damage:
#   inserted: one byte, 0x5A, inserted at offset 33,555,432 (the copy is one byte longer, and
#             every byte after the insertion lies one place further on);
#   lost:     the byte at offset 33,555,432 removed (every byte after it one place earlier);
#   swapped:  18 pairs of adjacent unequal bytes traded, at positions drawn by the minimal
#             standard generator (x = x * 48271 mod 2^31 - 1, from 20261225), each x mod the size.
# SIZE_MIB (default 64) makes the originals that many MiB, the insertion and the loss 1000 bytes
# past their middle, as at 64 MiB. BLOCK_SIZES (default "4096 4096 4095 4093 1048576 1000") gives
# the rounds, in order.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/repair_cycle.sh
. "$root/bench/repair_cycle.sh"
work=${1:-$root/build/what-the-sums-miss}
size=$((${SIZE_MIB:-64} * 1024 * 1024))
at=$((size / 2 + 1000))
read -r -a block_sizes <<<"${BLOCK_SIZES:-4096 4096 4095 4093 1048576 1000}"

build_programs "$root"
mkdir -p "$work/random" "$work/text" "$work/copy"
copy=$work/copy/big.bin
if [ ! -f "$work/random/big.bin" ] || [ "$(stat -c %s "$work/random/big.bin")" -ne "$size" ]; then
    "$make_data" original "$work/random/big.bin" "$size"
fi
if [ ! -f "$work/text/big.bin" ] || [ "$(stat -c %s "$work/text/big.bin")" -ne "$size" ]; then
    # Written whole and then cut: a pipe into head would end seq by SIGPIPE.
    seq 1 8600000 >"$work/text/big.bin"
    truncate -s "$size" "$work/text/big.bin"
fi

# The damage ($1) done to a fresh copy of the original.
damage() {
    case $1 in
    inserted)
        { head -c "$at" "$original" && printf '\x5A' && tail -c +$((at + 1)) "$original"; } >"$copy"
        ;;
    lost)
        { head -c "$at" "$original" && tail -c +$((at + 2)) "$original"; } >"$copy"
        ;;
    swapped)
        cp "$original" "$copy"
        perl -e '
            open(my $f, "+<", $ARGV[0]) or die "$ARGV[0]: $!\n";
            binmode $f;
            my ($x, $n, %seen) = (20261225, 0);
            while ($n < 18) {
                $x = ($x * 48271) % 2147483647;
                my $p = $x % ($ARGV[1] - 1);
                next if $seen{$p} || $seen{$p - 1} || $seen{$p + 1};
                seek($f, $p, 0) and read($f, my $b, 2) == 2 or die "$ARGV[0]: $!\n";
                next if substr($b, 0, 1) eq substr($b, 1, 1);
                seek($f, $p, 0) and print $f scalar reverse($b) or die "$ARGV[0]: $!\n";
                $seen{$p} = 1;
                $n++;
            }
            close($f) or die "$ARGV[0]: $!\n";' "$copy" "$size"
        ;;
    esac
}

hash_of() { sha256sum <"$1" | cut -d' ' -f1; }

echo "| original | damage | round | block size | talmerex found | blocks written | bytes still wrong | blocks still wrong | sha256 equal |"
echo "|---|---|---|---|---|---|---|---|---|"
for data in random text; do
    original=$work/$data/big.bin
    original_hash=$(hash_of "$original")
    for kind in inserted lost swapped; do
        case $kind in
        inserted) label="one byte inserted" ;;
        lost) label="one byte lost" ;;
        swapped) label="18 adjacent swaps" ;;
        esac
        damage "$kind"
        n=0
        for block in "${block_sizes[@]}"; do
            n=$((n + 1))
            round "$original" "$copy" "$block"
            read -r bytes blocks <<<"$(wrong_blocks "$original" "$copy" "$block")"
            equal=no
            [ "$(hash_of "$copy")" = "$original_hash" ] && equal=yes
            found="no mismatch"
            [ "$mismatches" = yes ] && found="mismatches"
            printf '| %s | %s | %d | %s | %s | %s | %s | %s | %s |\n' "$data" "$label" "$n" \
                "$(commas "$block")" "$found" "$(commas "$written_blocks")" "$(commas "$bytes")" \
                "$(commas "$blocks")" "$equal"
        done
    done
done
rm -f "$copy"
