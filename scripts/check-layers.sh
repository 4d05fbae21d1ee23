#!/usr/bin/env bash
# Keeps the lower floors honest: src/base includes nothing else of the project,
# src/platform includes only base and itself, and only src/app includes Qt. Prints each offending line and
# exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# check_floor FOLDER ALLOWED...: every project include of FOLDER names one of ALLOWED.
check_floor() {
  local folder=$1
  shift
  local allowed
  allowed=$(printf '%s|' "$@")
  allowed=${allowed%|}
  grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "src/$folder" |
    grep -vE "#[[:space:]]*include[[:space:]]*\"($allowed)/" || true
}

bad=$(
  check_floor base base
  check_floor platform base platform
)
# The core (every folder of src/ but app/) never includes a Qt header.
qt=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<Q' src --include='*.h' --include='*.cpp' | grep -v '^src/app/' || true)
if [ -n "$qt" ]; then
  echo "The core includes Qt (only src/app may):" >&2
  echo "$qt" >&2
  exit 1
fi
if [ -n "$bad" ]; then
  echo "Layering broken (base includes only base; platform only base and platform):" >&2
  echo "$bad" >&2
  exit 1
fi
echo "layers: base and platform include only what lies below them"
