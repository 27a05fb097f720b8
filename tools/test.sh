#!/usr/bin/env bash
# The test command: builds the extension and the native tests and runs every
# check.  Needs CPython 3.14 with headers, or root to make a build root once.
set -euo pipefail
exec bash "$(dirname "$0")/py314.sh" bash tools/checks.sh "$@"
