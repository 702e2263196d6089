#!/usr/bin/env bash
# Makes the README's before-and-after pictures of the bundled example: the
# diagonal frame as it comes from the raw developer, and diagonix's upright
# image.  Needs netpbm's pnmtopng and a built diagonix.
# Usage: examples/make_pictures.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
pnmtopng -compression 9 examples/chelsea-frame.ppm > docs/example-frame.png
"$build/diagonix" < examples/chelsea-frame.ppm | pnmtopng -compression 9 > docs/example-upright.png
