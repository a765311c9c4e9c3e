#!/usr/bin/env bash
# Builds the block-scan fuzz target (clang 14, libFuzzer, AddressSanitizer, UndefinedBehavior-
# Sanitizer) and fuzzes it for a bounded time, seeded from a copy of fuzz/corpus so that the
# corpus in the repository never grows. Fails on any crash, sanitizer report or failed check;
# the input that caused it is kept in build/fuzz/artifacts/.
#
# Usage: fuzz/run.sh [seconds]    (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

packages=(cmake clang-14 libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi

build=build/fuzz
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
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
