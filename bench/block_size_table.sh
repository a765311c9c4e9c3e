#!/usr/bin/env bash
# What a repair carries at each block size: for a 64 MiB random original and three kinds of damage
# to a copy of it, one round of the hand-made cycle at blocks of 512 B, 4 KiB, 64 KiB and 1 MiB,
# with the sizes of the checksum file carried to the original and of the parts file carried back,
# the blocks written, and how many bytes of the copy still differ from the original. Prints a
# Markdown table; the warnings of talmerex go to standard error.
#
#   bench/block_size_table.sh [WORK_FOLDER]
#   SIZE_MIB=4 bash bench/block_size_table.sh     # a quick look that it works
#
# WORK_FOLDER (default build/block-size-table) receives the original and a copy: 128 MiB. The
# programs and the data generator are built in build/perf, as bench/run.sh builds them (BUILD
# names another folder). The original is make_bench_data's, whose generator has a fixed seed, and
# the damage is drawn from a fixed seed too, so every run measures the same files (SIZE_MIB, at
# least 2, makes the original that many MiB instead of 64, the zeroed run's offset scaled with it):
#   flips:  100 single bytes XORed with 0xFF, at distinct positions drawn by the minimal standard
#           generator (x = x * 48271 mod 2^31 - 1, from 20261225), each position x mod the size;
#   zeroed: 1 MiB of zero bytes from byte 20,000,001 on (offset 20,000,000, on no block boundary);
#   cut:    the last 10 % cut off: the copy keeps 60,397,977 of 67,108,864 bytes.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/repair_cycle.sh
. "$root/bench/repair_cycle.sh"
work=${1:-$root/build/block-size-table}
size=$((${SIZE_MIB:-64} * 1024 * 1024))
# 20,000,000 at 64 MiB, at the same share of any other size.
zeroed_at=$((size / 67108864 * 20000000 + size % 67108864 * 20000000 / 67108864))

build_programs "$root"
mkdir -p "$work/original" "$work/copy"
original=$work/original/big.bin
copy=$work/copy/big.bin
if [ ! -f "$original" ] || [ "$(stat -c %s "$original")" -ne "$size" ]; then
    "$make_data" original "$original" "$size"
fi

# The damage ($1) done to a fresh copy of the original.
damage() {
    cp "$original" "$copy"
    case $1 in
    flips)
        perl -e '
            open(my $f, "+<", $ARGV[0]) or die "$ARGV[0]: $!\n";
            binmode $f;
            my ($x, $n, %seen) = (20261225, 0);
            while ($n < 100) {
                $x = ($x * 48271) % 2147483647;
                my $p = $x % $ARGV[1];
                next if $seen{$p}++;
                seek($f, $p, 0) and read($f, my $b, 1) == 1 or die "$ARGV[0]: $!\n";
                seek($f, $p, 0) and print $f chr(ord($b) ^ 0xFF) or die "$ARGV[0]: $!\n";
                $n++;
            }
            close($f) or die "$ARGV[0]: $!\n";' "$copy" "$size"
        ;;
    zeroed)
        dd if=/dev/zero of="$copy" bs=1M count=1 seek=$zeroed_at oflag=seek_bytes conv=notrunc \
            status=none
        ;;
    cut)
        truncate -s $((size * 9 / 10)) "$copy"
        ;;
    esac
}

pretty() { awk -v b="$1" 'BEGIN {
    if (b >= 1048576) print b / 1048576 " MiB"; else if (b >= 1024) print b / 1024 " KiB"; else print b " B" }'; }

echo "| damage | block size | checksum file | parts file | both | blocks written | bytes still wrong |"
echo "|---|---|---|---|---|---|---|"
for kind in flips zeroed cut; do
    case $kind in
    flips) label="100 scattered one-byte flips" ;;
    zeroed) label="1 MiB zeroed" ;;
    cut) label="last 10 % cut" ;;
    esac
    for block in 512 4096 65536 1048576; do
        damage "$kind"
        round "$original" "$copy" "$block"
        read -r wrong _ <<<"$(wrong_blocks "$original" "$copy" "$block")"
        printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$label" "$(pretty "$block")" \
            "$(commas "$pcs_bytes")" "$(commas "$prt_bytes")" "$(commas $((pcs_bytes + prt_bytes)))" \
            "$(commas "$written_blocks")" "$(commas "$wrong")"
    done
done
rm -f "$copy"
