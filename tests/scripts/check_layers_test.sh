#!/usr/bin/env bash
# The layering check passes on the tree as it is and fails, naming the line,
# for each include planted against the floors.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts"
cp "$root/scripts/check-layers.sh" "$work/scripts/"
cp -r "$root/src" "$work/src"

bash "$work/scripts/check-layers.sh" >/dev/null

failed=0
# file | planted line | must it fail?
while IFS='|' read -r file line expect; do
  cp "$work/$file" "$work/saved"
  echo "$line" >>"$work/$file"
  if out=$(bash "$work/scripts/check-layers.sh" 2>&1); then rc=0; else rc=1; fi
  cp "$work/saved" "$work/$file"
  if [ "$expect" = fail ] && { [ $rc -eq 0 ] || ! grep -qF "$file" <<<"$out"; }; then
    echo "not refused: $line in $file"; failed=1
  elif [ "$expect" = pass ] && [ $rc -ne 0 ]; then
    echo "refused: $line in $file: $out"; failed=1
  fi
done <<'CASES'
src/config/Usefull.cpp|#include "views/DeviceTree.h"|fail
src/diagnostics/ExceptionNotifier.cpp|#include "views/ActivityView.h"|fail
src/manager/CopyManager.cpp|#include "app/MainForm.h"|fail
src/views/DeviceTree.cpp|#include "app/Icons.h"|fail
src/copy/DirectCopy.cpp|#include "manager/CopyManager.h"|fail
src/files/ScanLists.cpp|#include "manager/SpeedCheck.h"|fail
src/model/Rule.cpp|#include "devices/DestDeviceFactory.h"|fail
src/base/Classes.cpp|#include "platform/Clock.h"|fail
src/model/Mask.cpp|#include <QString>|fail
src/shell/Shell.cpp|#include "views/MainWindowModel.h"|pass
src/app/MainForm.cpp|#include "views/DeviceTree.h"|pass
src/main/main.cpp|#include "app/DesktopMain.h"|pass
CASES
[ $failed -eq 0 ] && echo "check-layers: every planted include handled as expected"
exit $failed
