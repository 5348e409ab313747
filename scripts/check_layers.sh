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
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/.." && pwd)/src}
src=$(cd "$src" && pwd)
qt_headers=${TV_QT_HEADERS:-$(qtpaths6 --query QT_INSTALL_HEADERS 2>/dev/null || true)}

found=0
report() {  # file line text rule
  printf '%s:%s: %s (%s)\n' "$1" "$2" "$3" "$4"
  found=1
}

# Echoes the Qt module of a bracketed header (QtWidgets, QtGui, ...) or nothing.
qt_module() {
  local name=$1
  case $name in
    Qt*/*) echo "${name%%/*}"; return ;;
    QtWidgets | QtGui) echo "$name"; return ;;
  esac
  [ -n "$qt_headers" ] || return 0
  local module
  for module in QtWidgets QtGui; do
    if [ -f "$qt_headers/$module/$name" ]; then
      echo "$module"
      return
    fi
  done
}

# Echoes a quoted include as a path below src/: relative ones ("x.h", "../x.h")
# are taken from the including file's folder.
resolve() {  # including-file (below src) include
  local dir include=$2
  case $include in
    ./* | ../* | [!/]*/../*) ;;
    */*) echo "$include"; return ;;
  esac
  dir=$(dirname "$1")
  realpath -m --relative-to="$src" "$src/$dir/$include"
}

check_file() {  # path below src
  local file=$1 lineno text kind name target module
  while IFS=: read -r lineno text; do
    if [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*([\"\<])([^\"\>]+) ]]; then
      kind=${BASH_REMATCH[1]}
      name=${BASH_REMATCH[2]}
    else
      continue
    fi
    if [ "$kind" = "<" ]; then
      case $file in
        core/*)
          module=$(qt_module "$name")
          case $module in
            QtWidgets | QtGui) report "src/$file" "$lineno" "$text" "core includes no $module header" ;;
          esac
          ;;
      esac
      continue
    fi
    target=$(resolve "$file" "$name")
    case $file in
      core/*)
        case $target in
          ui/* | theme/* | app/*) report "src/$file" "$lineno" "$text" "core includes no ui/, theme/ or app/ header" ;;
        esac
        ;;
      ui/sections/*)
        local own=${file#ui/sections/}
        own=${own%%/*}
        case $target in
          ui/sections/"$own"/*) ;;
          ui/sections/*) report "src/$file" "$lineno" "$text" "a section includes no other section" ;;
          ui/workspace/*) report "src/$file" "$lineno" "$text" "a section includes no workspace header" ;;
        esac
        ;;
      ui/widgets/*)
        case $target in
          ui/sections/* | ui/session/* | ui/workspace/*)
            report "src/$file" "$lineno" "$text" "ui/widgets includes no section, session or workspace header" ;;
        esac
        ;;
      ui/session/*)
        case $target in
          ui/sections/*)
            [ "$file" = ui/session/section_table.cpp ] ||
              report "src/$file" "$lineno" "$text" "ui/session includes sections only in section_table.cpp" ;;
        esac
        ;;
    esac
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include' "$src/$file" || true)
}

while IFS= read -r -d '' path; do
  check_file "${path#"$src"/}"
done < <(find "$src" -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)

if [ "$found" -ne 0 ]; then
  echo "layer rules broken (see above)" >&2
  exit 1
fi
