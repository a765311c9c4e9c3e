#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer), the
# block scan's (scan_fuzzer, seeded from fuzz/corpus), the apply's (apply_fuzzer, seeded from
# fuzz/apply_corpus), the repair server's (server_fuzzer, seeded from fuzz/server_corpus) and the
# repair client's (client_fuzzer, seeded from fuzz/client_corpus), and fuzzes each for a bounded
# time, from a copy of its corpus so that the corpus in the repository never grows. Fails on any
# crash, sanitizer report or failed check; the input that caused it is kept in
# build/fuzz/artifacts/. Each target ends with its line "== TARGET: N runs", N its
# stat::number_of_executed_units.
#
# Usage: fuzz/run.sh [seconds] [scan|apply|server|client]    (default 60, split evenly between
#                                                              the four targets when none is named)
#
# The compiler is the installed clang++ (the default one, else the newest clang++-N on the PATH),
# or FUZZ_CXX when set; Debian's default clang is installed where there is none.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
only=${2:-}
case "$only" in
"" | scan | apply | server | client) ;;
*)
    echo "fuzz/run.sh: no fuzz target '$only' (scan, apply, server or client)" >&2
    exit 2
    ;;
esac

bash .ci/install-missing cmake
cxx=${FUZZ_CXX:-}
if [ -z "$cxx" ]; then
    if command -v clang++ >/dev/null; then
        cxx=clang++
    else
        cxx=$(compgen -c clang++- | grep -E '^clang\+\+-[0-9]+$' | sort -t- -k2 -n | tail -n 1 || true)
    fi
fi
if [ -z "$cxx" ]; then
    bash .ci/install-missing clang libclang-rt-dev
    cxx=clang++
fi
# libFuzzer and the sanitizers' runtimes come in a package of their own for each clang version.
runtime="$("$cxx" -print-resource-dir)/lib/linux/libclang_rt.fuzzer-$(uname -m).a"
if [ ! -f "$runtime" ]; then
    bash .ci/install-missing "libclang-rt-$("$cxx" -dumpversion | cut -d. -f1)-dev"
fi
cxx=$(command -v "$cxx")
echo "== $cxx: $("$cxx" --version | head -n 1)"

build=build/fuzz
# A cache made with another compiler would be reset by CMake, and the options below with it.
if [ -f "$build/CMakeCache.txt" ] &&
    ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$cxx" "$build/CMakeCache.txt"; then
    rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
    -DTALMEREX_FUZZ=ON -DTALMEREX_WERROR=ON -DBUILD_TESTING=OFF
targets=(${only:-scan apply server client})
each=$((seconds / ${#targets[@]}))
if [ "$each" -lt 1 ]; then
    each=1
fi
cmake --build "$build" --target "${targets[@]/%/_fuzzer}" -j 4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/artifacts"

for target in "${targets[@]}"; do
    corpus=fuzz/corpus
    what="the block scan"
    max_len=4096
    case "$target" in
    apply)
        corpus=fuzz/apply_corpus
        what="the apply"
        ;;
    server)
        corpus=fuzz/server_corpus
        what="the repair server"
        max_len=16384 # the repair's seeds are whole sessions of a few kilobytes
        ;;
    client)
        corpus=fuzz/client_corpus
        what="the repair client"
        max_len=16384
        ;;
    esac
    mkdir "$work/$target"
    cp "$corpus"/* "$work/$target/"
    echo "== fuzzing $what for ${each} s"
    # The server fuzzer's folder and the held streams of both repair targets lie under $work,
    # removed at the end however a target ends.
    TMPDIR="$work" "$build/fuzz/${target}_fuzzer" -max_total_time="$each" -max_len="$max_len" \
        -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/" \
        "$work/$target" 2>&1 | tee "$work/$target.log" # a failure ends the script (pipefail)
    echo "== ${target}_fuzzer: $(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log" | tail -n 1) runs"
done
