#!/usr/bin/env bash
# The layer-rule script: clean over the real tree, and over a scratch tree it
# fails on each kind of forbidden include, naming the file and the include.
set -u
here=$(cd "$(dirname "$0")" && pwd)
script=$here/../../scripts/check_layers.sh
fail=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if out=$(bash "$script" 2>&1); then
  echo "ok: the real tree is clean"
else
  echo "FAILED: the real tree breaks the rules:"
  echo "$out"
  fail=1
fi

# A small tree holding only allowed includes.
make_tree() {
  rm -rf "$scratch/src"
  mkdir -p "$scratch"/src/{core/health,ui/widgets,ui/session,ui/workspace,ui/sections/logs,ui/sections/sql,theme,app}
  printf '#include <QString>\n#include "core/i18n.h"\n' >"$scratch/src/core/health/metrics.cpp"
  printf '#include <QWidget>\n#include "core/health/metrics.h"\n#include "theme/theme.h"\n' \
    >"$scratch/src/ui/widgets/page_kit.cpp"
  printf '#include "ui/sections/logs/logs_screen.h"\n#include "logs_screen.h"\n#include "ui/widgets/page_kit.h"\n' \
    >"$scratch/src/ui/sections/logs/logs_screen.cpp"
  printf '#include "ui/sections/sql/sql_screen.h"\n' >"$scratch/src/ui/session/section_table.cpp"
  printf '#include "ui/session/session_tab.h"\n' >"$scratch/src/ui/workspace/main_workspace.cpp"
  printf '#include "ui/session/session_tab.h"\n' >"$scratch/src/ui/session/home_screen.cpp"
}

make_tree
if out=$(bash "$script" "$scratch/src" 2>&1); then
  echo "ok: a scratch tree of allowed includes is clean"
else
  echo "FAILED: allowed includes refused:"
  echo "$out"
  fail=1
fi

# file below src | line added | what the report must name
cases=(
  'core/health/metrics.cpp|#include "ui/widgets/icons.h"|src/core/health/metrics.cpp:3: #include "ui/widgets/icons.h"'
  'core/health/metrics.cpp|#include "theme/theme.h"|#include "theme/theme.h"'
  'core/health/metrics.cpp|#include "app/root_window.h"|#include "app/root_window.h"'
  'core/health/metrics.cpp|#include <QtWidgets/QWidget>|core includes no QtWidgets header'
  'core/health/metrics.cpp|#include <QWidget>|src/core/health/metrics.cpp:3: #include <QWidget>'
  'core/health/metrics.cpp|#include <QColor>|core includes no QtGui header'
  'core/health/metrics.cpp|#include "../../ui/widgets/icons.h"|#include "../../ui/widgets/icons.h"'
  'ui/sections/logs/logs_screen.cpp|#include "ui/sections/sql/sql_screen.h"|src/ui/sections/logs/logs_screen.cpp:4: #include "ui/sections/sql/sql_screen.h" (a section includes no other section)'
  'ui/sections/logs/logs_screen.cpp|#include "../sql/sql_screen.h"|a section includes no other section'
  'ui/sections/logs/logs_screen.cpp|#include "ui/workspace/main_workspace.h"|a section includes no workspace header'
  'ui/widgets/page_kit.cpp|#include "ui/sections/sql/sql_screen.h"|src/ui/widgets/page_kit.cpp:4:'
  'ui/widgets/page_kit.cpp|#include "ui/session/session_tab.h"|#include "ui/session/session_tab.h"'
  'ui/widgets/page_kit.cpp|#include "ui/workspace/main_workspace.h"|#include "ui/workspace/main_workspace.h"'
  'ui/session/home_screen.cpp|#include "ui/sections/logs/logs_screen.h"|ui/session includes sections only in section_table.cpp'
)
for c in "${cases[@]}"; do
  IFS='|' read -r file line expect <<<"$c"
  make_tree
  echo "$line" >>"$scratch/src/$file"
  out=$(bash "$script" "$scratch/src" 2>&1)
  rc=$?
  if [ "$rc" -eq 1 ] && grep -qF -- "$expect" <<<"$out" && [ "$(grep -c ': #include' <<<"$out")" -eq 1 ]; then
    echo "ok: $file refuses $line"
  else
    echo "FAILED: $file with $line: exit $rc, wanted one report naming '$expect', got:"
    echo "$out"
    fail=1
  fi
done
exit "$fail"
