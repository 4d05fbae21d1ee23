#!/usr/bin/env bash
# Keeps the floors of src/ readable bottom-up: a folder includes only itself and
# the floors below it, and only src/app includes Qt. Prints each offending line
# and exits 1 when there is one.
#
# The floors, lowest first (folders on one line share a floor and may include
# each other):
#   base
#   platform
#   config
#   system
#   model
#   devices
#   files
#   copy
#   manager
#   diagnostics restore
#   views shell        (what the windows decide and show; the life of the program)
#   app                (the Qt windows)
#   main               (the program's entry)
# So: only views, shell and app include views/; only app and main include app/;
# nothing below the manager includes manager/.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A floor=(
  [base]=0 [platform]=1 [config]=2 [system]=3 [model]=4 [devices]=5 [files]=6
  [copy]=7 [manager]=8 [diagnostics]=9 [restore]=9 [views]=10 [shell]=10
  [app]=11 [main]=12
)
# The one include that runs upwards on purpose: an item makes its own
# destination device through the device factory.
allowed_upwards='^src/model/MirrorItem\.cpp:[0-9]+:#include "devices/DestDeviceFactory\.h"$'

# The core (every folder of src/ but app/ and main/) never includes a Qt header.
qt=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<Q' src --include='*.h' --include='*.cpp' |
  grep -vE '^src/(app|main)/' || true)
if [ -n "$qt" ]; then
  echo "The core includes Qt (only src/app may):" >&2
  echo "$qt" >&2
  exit 1
fi

bad=""
unknown=""
for dir in src/*/; do
  dir=${dir%/}
  name=${dir#src/}
  if [ -z "${floor[$name]+x}" ]; then
    unknown+="$dir"$'\n'
    continue
  fi
  own=${floor[$name]}
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    target=$(sed -E 's/^[^:]+:[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*"([^/"]+)\/.*/\1/' <<<"$line")
    [ -n "${floor[$target]+x}" ] || continue # not a folder of src/ (a generated or local header)
    if [ "${floor[$target]}" -gt "$own" ] && ! grep -qE "$allowed_upwards" <<<"$line"; then
      bad+="$line  ($name includes $target, a higher floor)"$'\n'
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' "$dir" --include='*.h' --include='*.cpp' || true)
done

if [ -n "$unknown" ]; then
  echo "Folders of src/ without a floor (add them to scripts/check-layers.sh):" >&2
  printf '%s' "$unknown" >&2
  exit 1
fi
if [ -n "$bad" ]; then
  echo "Layering broken (a folder includes only its own floor and those below it):" >&2
  printf '%s' "$bad" >&2
  exit 1
fi
echo "layers: every folder of src/ includes only its own floor and those below it"
