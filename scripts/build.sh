#!/usr/bin/env bash
# Installs what is missing and builds into build/: everything, or only the
# targets named with --target (the first start builds the application alone).
# Other arguments are CMake options (the tests build with -Werror). TV_SETUP
# names the package set of scripts/setup.sh (default dev: with the tests).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" "${TV_SETUP:-dev}"
# shellcheck source=scripts/compiler_cache.sh
source "$root/scripts/compiler_cache.sh"
options=()
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --target)
      targets+=(--target "$2")
      shift 2
      ;;
    *)
      options+=("$1")
      shift
      ;;
  esac
done
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_COMPILER_LAUNCHER=$tv_launcher" "${options[@]}" >/dev/null
cmake --build "$root/build" "${targets[@]}"
