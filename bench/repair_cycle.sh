# shellcheck shell=bash disable=SC2034 # the variables set here are read by the sourcing script
# The hand-made repair cycle, for the measurement scripts that source this file
# (block_size_table.sh, what_the_sums_miss.sh). Not run by itself.
#
# build_programs ROOT: builds the three programs and the data generator in ROOT/build/perf (or
# BUILD), as bench/run.sh does, and sets checksum_tool, parts_tool, apply_tool and make_data.
#
# round ORIGINAL COPY BLOCK_SIZE: one round of the cycle, as a user runs it by hand. The
# checksum file is made beside COPY and carried beside ORIGINAL; talmerex runs there; its parts
# file, if any, is carried beside COPY and applied with the checksum file still beside it. Where
# COPY is longer than ORIGINAL, the applier is given SIZE, ORIGINAL's length (the size that
# talmerex's longer-copy warning names), and where talmerex finds no mismatch, COPY is cut to it
# as a user cuts it. ORIGINAL and COPY must lie in different folders and have the same name.
# Sets pcs_bytes and prt_bytes (0 where no parts file was made), written_blocks (0 likewise)
# and mismatches (no when talmerex found none). Every program's failure ends the script.
#
# wrong_blocks A B BLOCK_SIZE: prints "BYTES BLOCKS", how many bytes of two files of one length
# differ and in how many blocks of BLOCK_SIZE they lie.

build_programs() {
    local root=$1
    local build=${BUILD:-$root/build/perf}
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DTALMEREX_BENCH=ON >/dev/null
    cmake --build "$build" -j 4 --target talmerex talmerex-checksum talmerex-apply \
        make_bench_data >/dev/null
    parts_tool=$build/src/talmerex/talmerex
    checksum_tool=$build/src/talmerex-checksum/talmerex-checksum
    apply_tool=$build/src/talmerex-apply/talmerex-apply
    make_data=$build/bench/make_bench_data
}

# The companion name beside a file: big.bin gives big.pcs.
companion() { echo "${1%.*}.$2"; }

round() {
    local original=$1 copy=$2 block=$3 out size
    "$checksum_tool" "$copy" "$block" >/dev/null
    pcs_bytes=$(stat -c %s "$(companion "$copy" pcs)")
    cp "$(companion "$copy" pcs)" "$(companion "$original" pcs)"
    "$parts_tool" "$original" >/dev/null
    rm "$(companion "$original" pcs)"
    size=$(stat -c %s "$original")
    prt_bytes=0 written_blocks=0 mismatches=no
    if [ -f "$(companion "$original" prt)" ]; then
        mismatches=yes
        prt_bytes=$(stat -c %s "$(companion "$original" prt)")
        mv "$(companion "$original" prt)" "$(companion "$copy" prt)"
        if [ "$(stat -c %s "$copy")" -gt "$size" ]; then
            out=$("$apply_tool" "$copy" "$size")
        else
            out=$("$apply_tool" "$copy")
        fi
        # "NAME: N blocks (M bytes) written; its length is now L bytes"
        written_blocks=$(sed -n 's/.*: \([0-9]*\) blocks\{0,1\} (.*written;.*/\1/p' <<<"$out")
        rm "$(companion "$copy" prt)"
    elif [ "$(stat -c %s "$copy")" -gt "$size" ]; then
        truncate -s "$size" "$copy"
    fi
    rm "$(companion "$copy" pcs)"
}

wrong_blocks() {
    local a=$1 b=$2 block=$3
    # cmp -l prints one line per differing byte, its 1-based offset first; status 1 when any.
    { cmp -l "$a" "$b" || [ $? -eq 1 ]; } | awk -v b="$block" '
        { k = int(($1 - 1) / b); bytes++; if (!(k in seen)) { seen[k] = 1; blocks++ } }
        END { print bytes + 0, blocks + 0 }'
}

# Digits with a comma between thousands: 67108864 gives 67,108,864.
commas() { sed ':a; s/\B[0-9]\{3\}\>/,&/; ta' <<<"$1"; }
