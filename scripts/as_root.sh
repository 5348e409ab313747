# shellcheck shell=bash
# Sourced by the scripts: as_root WHAT COMMAND... runs one step as root, directly
# when we are root, else through sudo; nothing else in the scripts runs as root.
as_root() {
  local what=$1
  shift
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    echo "$(basename "$0"): $what needs root; asking sudo" >&2
    sudo -- "$@"
  else
    echo "$(basename "$0"): $what needs root and sudo is not installed: run this as root, or install sudo" >&2
    return 1
  fi
}
