#!/usr/bin/env bash
# The second way to install the Python package, offline: a virtual environment on Debian's
# python3 that sees its numpy, and pip building the native library with CMake from this source
# tree. Then the installed package carries 600 bytes between two engines and talks to the tool.
#   pip_install.sh WORK_DIR [QUORVEL_TOOL]
set -euo pipefail
work=$1
tool=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
source_tree=$(cd "$here/../.." && pwd)
rm -rf "$work"
mkdir -p "$work"
/usr/bin/python3 -m venv --system-site-packages "$work/v"
CMAKE_BUILD_PARALLEL_LEVEL=2 "$work/v/bin/pip" install --quiet --no-build-isolation --no-index \
  --no-cache-dir "$source_tree/python"
# Run from elsewhere, so that the package comes from the environment and not from python/.
cd "$work"
env -u QUORVEL_LIBRARY -u PYTHONPATH "$work/v/bin/python" -c \
  'import quorvel, sys; p = quorvel.__file__; sys.exit(0 if "/v/lib/" in p else "imported " + p)'
env -u QUORVEL_LIBRARY -u PYTHONPATH PYTHONDONTWRITEBYTECODE=1 "$work/v/bin/python" \
  "$source_tree/tests/downstream/two_engines.py" $tool
