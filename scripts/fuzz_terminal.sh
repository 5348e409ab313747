#!/usr/bin/env bash
# Fuzzes the terminal model for a bounded time: bash scripts/fuzz_terminal.sh [SECONDS]
# (default 60), or only builds the fuzzer with --build. Builds tests/fuzz with
# clang in build-fuzz, seeds it with the recorded sessions and exits non-zero
# when the fuzzer finds a crash, a hang or memory growth past the limit.
# Needs clang++ with libFuzzer (Debian: clang, libclang-rt-dev of the same
# version), Qt 6 Core and ICU.
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
cxx="${FUZZ_CXX:-clang++}"

if ! command -v "$cxx" >/dev/null; then
  echo "fuzz_terminal: $cxx not found (install clang and libclang-rt-dev)" >&2
  exit 2
fi

cmake -S "$root/tests/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" --target fuzz_terminal
[ "$seconds" = --build ] && exit 0

corpus="$build/corpus"
seeds="$build/seeds"
mkdir -p "$corpus" "$seeds"
cp "$root"/tests/core/terminal/fixtures/*.bin "$seeds"/

# New inputs go to the first folder; the seeds stay as they are.
"$build/fuzz_terminal" \
  -max_total_time="$seconds" \
  -rss_limit_mb=1024 \
  -malloc_limit_mb=512 \
  -timeout=10 \
  -max_len=65536 \
  -print_final_stats=1 \
  -artifact_prefix="$build/" \
  "$corpus" "$seeds"
