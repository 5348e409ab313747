#!/usr/bin/env bash
# Installs what is missing, builds, starts the test servers, runs every test and
# stops the servers again. Exits non-zero when any test fails.
#
# Only the test servers need root (sshd for password logins, the test users):
# that step runs as root directly or through sudo; the build and the tests run
# as the user who started this.
#
# Under CI=true (as .ci/run sets it) a test server or runner that does not
# start fails the run with its reason; without it those tests skip. Either
# way the last line says how many tests skipped and why.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/as_root.sh
source "$root/scripts/as_root.sh"
bash "$root/scripts/setup.sh" test
# shellcheck source=scripts/compiler_cache.sh
source "$root/scripts/compiler_cache.sh"

# Formatting drift fails the run before anything is built: the tracked sources,
# or every source under src/, tests/ and bench/ outside a git checkout.
cd "$root"
if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$root" ]; then
  git ls-files -z '*.cpp' '*.h'
else
  find src tests bench -type f \( -name '*.cpp' -o -name '*.h' \) -print0
fi | xargs -0 clang-format --dry-run -Werror
# So do includes across the layers (core, widgets, sections, session).
bash "$root/scripts/check_layers.sh"

# Line tables only: stack traces keep their file and line, and the builds take
# a fifth of the disk that full debug information needs (6.4 GB for build/).
lean="-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
# The tests and benchmarks are switched on again after a build of run.sh alone.
TV_SETUP='test' bash "$root/scripts/build.sh" -DTERVANA_WERROR=ON -DTERVANA_BUILD_TESTS=ON \
  -DTERVANA_BUILD_BENCH=ON "$lean"

# The sanitizer builds. The tests that need no display run once more under
# AddressSanitizer and UndefinedBehaviorSanitizer, at -O1 as they advise (at
# -O2 their instrumentation doubles the compile time); GCC warns of "maybe
# uninitialized" falsely under them (in libstdc++). The SSH layer runs once
# more under ThreadSanitizer with the thread-heavy core suites, and the
# terminal model under the fuzzer.
asan_build() {
  cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_COMPILER_LAUNCHER=$tv_launcher" \
    "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -Wno-maybe-uninitialized" \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined \
    -DTERVANA_BUILD_BENCH=OFF -DTERVANA_WERROR=ON -DTV_TEST_TIMEOUT_SCALE=3 \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" >/dev/null
  cmake --build "$root/build-asan" --target tervana_nodisplay_tests
}
# The agent's run loop (ai_agent_tests' AgentRun) still reports races under
# it, around a worker's end and its recorder; it joins once those are mended.
tsan_targets="ssh_tests core_tests logs_tests admin_tests files_tests alerts_tests"
tsan_and_fuzz_build() {
  cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_COMPILER_LAUNCHER=$tv_launcher" \
    -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
    -DTERVANA_BUILD_BENCH=OFF -DTERVANA_WERROR=ON -DTV_TEST_TIMEOUT_SCALE=3 "$lean" >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$root/build-tsan" --target $tsan_targets
  bash "$root/scripts/fuzz_terminal.sh" --build
}
export root lean tsan_targets
export -f asan_build tsan_and_fuzz_build

# A build goes on beside the tests, at the lowest priority: the tests mostly
# wait on their servers (the package tests take turns on the machine's dpkg
# for minutes), and the build takes the cores they leave idle. It has a
# process group of its own. Once the tests are done, the build beside them
# is stopped and finished here at the normal priority (ninja goes on where
# it stopped), so that a machine busy with other work does not leave it
# crawling; a failure shows there too.
job=""
beside() {  # FUNCTION
  # A session of its own is a scheduling group of its own too, whose weight
  # the nice value of its members leaves as it is: the group is lowered.
  setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null; exec nice -n 19 bash -euc "$1"' \
    beside "$1" >/dev/null 2>&1 &
  job=$!
}
stop_beside() {
  if [ -n "$job" ]; then
    # Until it is waited for, the finished leader keeps its group's number.
    kill -- "-$job" 2>/dev/null || true
    wait "$job" 2>/dev/null || true
    job=""
  fi
}
finish() {  # FUNCTION
  stop_beside
  "$1"
}

env_file=$(mktemp)
results=$(mktemp -d)
servers=""
# Each ctest run keeps its results for the closing count of skipped tests.
run_ctest() {  # name, ctest arguments...
  local name=$1
  shift
  ctest --output-junit "$results/$name.xml" "$@"
}
cleanup() {
  stop_beside
  rm -f "$env_file"
  if [ -n "$servers" ]; then
    as_root "stopping the test servers" bash "$root/scripts/test_servers.sh" stop "$TV_TEST_DIR"
  fi
  local runs=()
  for f in "$results"/*.xml; do [ -e "$f" ] && runs+=("$(basename "$f" .xml)=$f"); done
  python3 "$root/scripts/skipped_tests.py" "${runs[@]}" || true
  rm -rf "$results"
}
trap cleanup EXIT
as_root "starting the test servers (sshd for password logins, test users)" \
  env TV_TEST_OWNER="$(id -un)" TV_TEST_TAG="${TV_TEST_TAG:-}" \
  bash "$root/scripts/test_servers.sh" start >"$env_file"
# shellcheck disable=SC1090
source "$env_file"
servers=1

beside asan_build
run_ctest build --test-dir "$root/build" --output-on-failure -j "$(nproc)" --timeout 300
finish asan_build

beside tsan_and_fuzz_build
# The firewall evaluators' corpora ran whole above; under the sanitizers a
# part of each is enough to walk the same code.
ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:exitcode=66" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=66" TV_DIFFERENTIAL_SETS=20 \
  run_ctest asan --test-dir "$root/build-asan" -L nodisplay --output-on-failure -j "$(nproc)" \
  --timeout 600
finish tsan_and_fuzz_build

# The terminal model against random input, for a bounded time, beside the
# ThreadSanitizer run.
bash "$root/scripts/fuzz_terminal.sh" 60 &
fuzz=$!
# Tests that fork helper programs (ThreadSanitizer misreports after a fork in
# a threaded process) and those that rely on Qt's queued signals (Qt itself
# is not instrumented) stay out.
# A suite missing from the build shows as its _NOT_BUILT test, which fails.
tsan_only="^(${tsan_targets// /|})(\\.|_NOT_BUILT\$)"
tsan_out='^(ssh_tests\.(SshClient\.(CredentialFailures|HostKey|ConnectFailures)|RemoteStream\.)|logs_tests\.MysqlReal\.)'
tsan_rc=0
TSAN_OPTIONS="halt_on_error=1 exitcode=66 suppressions=$root/tests/tsan.supp" \
  run_ctest tsan --test-dir "$root/build-tsan" -R "$tsan_only" -E "$tsan_out" \
  --no-tests=error --output-on-failure -j "$(nproc)" --timeout 600 || tsan_rc=$?
wait "$fuzz"
exit "$tsan_rc"
