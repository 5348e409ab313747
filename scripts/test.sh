#!/usr/bin/env bash
# Installs what is missing, builds, starts the test servers, runs every test and
# stops the servers again. Exits non-zero when any test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"

env_file=$(mktemp)
trap 'rm -f "$env_file"' EXIT
bash "$root/scripts/test_servers.sh" start >"$env_file"
# shellcheck disable=SC1090
source "$env_file"
trap 'rm -f "$env_file"; bash "$root/scripts/test_servers.sh" stop "$TV_TEST_DIR"' EXIT

ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)" --timeout 300
