#!/usr/bin/env bash
# Pictures of the Docker and Users pages, the firewalld page and their dialogs in each language,
# for a look on screen: builds the picture programs in build/ and runs them
# against test servers already started (source their exports first).
#
#   scripts/pictures.sh DIR   writes the PNGs into DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath -m "${1:?usage: scripts/pictures.sh DIR}")
: "${TV_SSH_PORT:?no test servers: start them and source their exports (scripts/test_servers.sh start)}"
mkdir -p "$dir"
cmake --build "$root/build" --target docker_pictures users_pictures firewalld_pictures
for page in docker users firewalld; do
  TV_LOOK_DIR=$dir "$root/build/tests/${page}_pictures" --gtest_filter='*.Pictures'
done
ls "$dir"
