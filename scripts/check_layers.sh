#!/usr/bin/env bash
# Checks the include rules that keep the layers apart, over SRC (default: the
# src/ folder of this checkout). Prints one line per forbidden include, as
# "file:line: #include ... (rule)", and exits 1 when there is any.
#
#   src/core/**      no ui/, theme/ or app/ header, no Qt Widgets or Qt Gui header
#   a section        no other section, no workspace
#   ui/widgets       no section, session or workspace header
#   ui/session       sections only in section_table.cpp
#
# Qt headers are told apart by the folder they live in, so <QWidget> counts as
# well as <QtWidgets/QWidget>; TV_QT_HEADERS names that folder when qtpaths6
# is not on PATH.
#
# One grep reads every source once and one awk applies the rules: forking per
# include made this take minutes on a loaded machine.
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/.." && pwd)/src}
src=$(cd "$src" && pwd)
qt_headers=${TV_QT_HEADERS:-$(qtpaths6 --query QT_INSTALL_HEADERS 2>/dev/null || true)}

# The headers of Qt Widgets and Qt Gui, as "QtWidgets/QWidget" lines.
qt_list() {
  [ -n "$qt_headers" ] && [ -d "$qt_headers" ] || return 0
  cd "$qt_headers" || return 0
  find QtWidgets QtGui \( -type f -o -type l \) 2>/dev/null || true
}

# Every include line of every source, as "./dir/file:line:text", in file order.
includes() {
  cd "$src"
  grep -rn --include='*.cpp' --include='*.h' -e '^[[:space:]]*#[[:space:]]*include' . ||
    [ $? -eq 1 ]
}

# shellcheck disable=SC2016 # awk's own fields
rules='
BEGIN {
  while ((getline line < qtlist) > 0) qt[line] = 1
  close(qtlist)
}

function report(file, lineno, text, rule) {
  printf "src/%s:%s: %s (%s)\n", file, lineno, text, rule
  found = 1
}

# The Qt module of a bracketed header (QtWidgets, QtGui, ...) or "".
function qt_module(name,   p) {
  p = index(name, "/")
  if (name ~ /^Qt/ && p > 0) return substr(name, 1, p - 1)
  if (name == "QtWidgets" || name == "QtGui") return name
  if (("QtWidgets/" name) in qt) return "QtWidgets"
  if (("QtGui/" name) in qt) return "QtGui"
  return ""
}

# A quoted include as a path below src/: relative ones ("x.h", "../x.h") are
# taken from the including file folder.
function resolve(file, inc,   dir, parts, n, i, stack, depth, out) {
  if (inc !~ /^\.\.?\// && inc !~ /^[^\/].*\/\.\.\//) {
    if (index(inc, "/") > 0) return inc
  }
  dir = file
  if (!sub(/\/[^\/]*$/, "", dir)) dir = "."
  n = split(dir "/" inc, parts, "/")
  depth = 0
  for (i = 1; i <= n; i++) {
    if (parts[i] == "" || parts[i] == ".") continue
    if (parts[i] == ".." && depth > 0 && stack[depth] != "..") { depth--; continue }
    stack[++depth] = parts[i]
  }
  out = ""
  for (i = 1; i <= depth; i++) out = out (i > 1 ? "/" : "") stack[i]
  return out == "" ? "." : out
}

{
  p = index($0, ":"); file = substr($0, 1, p - 1); rest = substr($0, p + 1)
  p = index(rest, ":"); lineno = substr(rest, 1, p - 1); text = substr(rest, p + 1)
  sub(/^\.\//, "", file)
  if (!match(text, /^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][^">]+/)) next
  m = substr(text, RSTART, RLENGTH)
  sub(/^[[:space:]]*#[[:space:]]*include[[:space:]]*/, "", m)
  kind = substr(m, 1, 1); name = substr(m, 2)

  if (kind == "<") {
    if (file ~ /^core\//) {
      module = qt_module(name)
      if (module == "QtWidgets" || module == "QtGui")
        report(file, lineno, text, "core includes no " module " header")
    }
    next
  }
  target = resolve(file, name)
  if (file ~ /^core\//) {
    if (target ~ /^(ui|theme|app)\//)
      report(file, lineno, text, "core includes no ui/, theme/ or app/ header")
  } else if (file ~ /^ui\/sections\//) {
    own = substr(file, length("ui/sections/") + 1)
    sub(/\/.*/, "", own)
    if (index(target, "ui/sections/" own "/") == 1) next
    if (target ~ /^ui\/sections\//)
      report(file, lineno, text, "a section includes no other section")
    else if (target ~ /^ui\/workspace\//)
      report(file, lineno, text, "a section includes no workspace header")
  } else if (file ~ /^ui\/widgets\//) {
    if (target ~ /^ui\/(sections|session|workspace)\//)
      report(file, lineno, text, "ui/widgets includes no section, session or workspace header")
  } else if (file ~ /^ui\/session\//) {
    if (target ~ /^ui\/sections\// && file != "ui/session/section_table.cpp")
      report(file, lineno, text, "ui/session includes sections only in section_table.cpp")
  }
}

END { exit found ? 1 : 0 }
'

qt_file=$(mktemp)
trap 'rm -f "$qt_file"' EXIT
qt_list >"$qt_file"

if ! includes | LC_ALL=C sort -t: -k1,1 -k2,2n | awk -v qtlist="$qt_file" "$rules"; then
  echo "layer rules broken (see above)" >&2
  exit 1
fi
