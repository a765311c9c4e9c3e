#!/usr/bin/env bash
# Records the seeds of the repair's fuzz targets from real runs of a built talmerex-repair
# (default build/release/src/talmerex-repair/talmerex-repair) and writes them to
# fuzz/server_corpus/ and fuzz/client_corpus/, replacing what is there.
#
# Each run repairs a damaged file from the file that the fuzzers serve (120 lines of text, as
# server_fuzzer.cpp makes it) or the file from a damaged one, at block size 512, one side reached
# through a "remote shell" that runs the server on this machine and tees what crosses its link:
# the requests that side got and the answers it gave. The HELLO frames of both carry the version
# "fuzz" instead of the program's, as the fuzzers speak it.
#   - server_corpus/KIND-original, KIND-copy: the requests to the side that held the fuzzers' file,
#     as the original or as the copy (the other file damaged by KIND);
#   - client_corpus/KIND: the fuzzers' file as the original, the damaged one as the copy; the
#     original's answers (recorded where it was the remote side) and the copy's (recorded where
#     the copy was), behind client_fuzzer.cpp's header: flags, the block size and the length of
#     the original's answers.
# The kinds: a byte changed, two bytes of a block swapped (which the block sums can't see, so the
# strong stage runs), the copy cut, the copy lengthened, the copy emptied, no damage, and the
# swap again in a dry run.
#
# Usage: fuzz/record_corpus.sh [PROGRAM]
set -euo pipefail
cd "$(dirname "$0")/.."
program=$(realpath "${1:-build/release/src/talmerex-repair/talmerex-repair}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/shell" <<'EOF'
#!/bin/sh
# A remote shell's place: $1 the host, $2 the command; the link teed to $RECORD.
tee "$RECORD/requests" | sh -c "$2" | tee "$RECORD/answers"
EOF
chmod +x "$work/shell"
for i in $(seq 0 119); do
    printf 'line %03d of the file that the repair fuzzers serve\n' "$i"
done >"$work/served"

# The served file damaged by KIND, into FILE.
damage() {
    cp "$work/served" "$2"
    case "$1" in
    byte) printf 'X' | dd of="$2" bs=1 seek=700 conv=notrunc status=none ;;
    swap | dry) printf 'fo' | dd of="$2" bs=1 seek=1029 conv=notrunc status=none ;;
    cut) truncate -s 4000 "$2" ;;
    longer) printf 'one more line at the end of the copy\n' >>"$2" ;;
    empty) : >"$2" ;;
    same) ;;
    esac
}

# The frames of FILE with the version of its HELLO frame (its first) replaced by "fuzz".
normalize() {
    python3 - "$1" <<'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read()
length, kind = struct.unpack_from("<IB", data, 0)
if kind == 1 and length >= 4:
    payload = data[5:9] + b"fuzz"
    data = struct.pack("<IB", len(payload), 1) + payload + data[5 + length:]
sys.stdout.buffer.write(data)
EOF
}

# One run: ORIGINAL, COPY, which of them is remote (original or copy), the folder to record to,
# and options for the run.
record() {
    local original=$1 copy=$2 remote=$3 into=$4
    shift 4
    mkdir -p "$into"
    if [ "$remote" = original ]; then
        original="localhost:$original"
    else
        copy="localhost:$copy"
    fi
    RECORD="$into" "$program" -B 512 -e "$work/shell" --remote-program="$program" "$@" \
        "$original" "$copy" >/dev/null
}

rm -rf fuzz/server_corpus fuzz/client_corpus
mkdir -p fuzz/server_corpus fuzz/client_corpus
for kind in byte swap cut longer empty same dry; do
    options=()
    flags=0
    if [ "$kind" = dry ]; then
        options=(-n)
        flags=1
    fi
    # The served file as the original: the original's side recorded, then the copy's.
    damage "$kind" "$work/copy"
    record "$work/served" "$work/copy" original "$work/$kind-o" "${options[@]}"
    damage "$kind" "$work/copy"
    record "$work/served" "$work/copy" copy "$work/$kind-c" "${options[@]}"
    normalize "$work/$kind-o/requests" >"fuzz/server_corpus/$kind-original"
    normalize "$work/$kind-o/answers" >"$work/original-answers"
    normalize "$work/$kind-c/answers" >"$work/copy-answers"
    python3 - "$flags" "$work/original-answers" "$work/copy-answers" \
        >"fuzz/client_corpus/$kind" <<'EOF'
import struct, sys
original = open(sys.argv[2], "rb").read()
copy = open(sys.argv[3], "rb").read()
sys.stdout.buffer.write(struct.pack("<BII", int(sys.argv[1]), 512, len(original)) + original + copy)
EOF
    # The served file as the copy, the original damaged.
    damage "$kind" "$work/original"
    cp "$work/served" "$work/copy"
    record "$work/original" "$work/copy" copy "$work/$kind-s" "${options[@]}"
    normalize "$work/$kind-s/requests" >"fuzz/server_corpus/$kind-copy"
done
ls -l fuzz/server_corpus fuzz/client_corpus
