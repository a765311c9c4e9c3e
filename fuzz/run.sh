#!/usr/bin/env bash
# Builds the block-scan fuzz target (clang, libFuzzer, AddressSanitizer, UndefinedBehavior-
# Sanitizer) and fuzzes it for a bounded time, seeded from a copy of fuzz/corpus so that the
# corpus in the repository never grows. Fails on any crash, sanitizer report or failed check;
# the input that caused it is kept in build/fuzz/artifacts/.
#
# Usage: fuzz/run.sh [seconds]    (default 60)
#
# The compiler is the installed clang++ (the default one, else the newest clang++-N on the PATH),
# or FUZZ_CXX when set; Debian's default clang is installed where there is none.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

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
cmake --build "$build" --target scan_fuzzer -j 4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
cp fuzz/corpus/* "$work/corpus/"
mkdir -p "$build/artifacts"

echo "== fuzzing the block scan for ${seconds} s"
"$build/fuzz/scan_fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/" "$work/corpus"
