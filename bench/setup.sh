#!/usr/bin/env bash
# Installs what the benchmarks compare against and draw with, where it is
# missing: libvips, ImageMagick and netpbm for the tools a user might turn to
# instead, gnuplot for the plot, and /usr/bin/time; for the quality bench,
# numpy and scikit-image's photographs.  Debian packages; needs root.
set -euo pipefail
need=()
command -v vips >/dev/null || need+=(libvips-tools)
/usr/bin/python3 -c 'import numpy' 2>/dev/null || need+=(python3-numpy)
[ -f /usr/lib/python3/dist-packages/skimage/data/astronaut.png ] || need+=(python3-skimage)
/usr/bin/convert -version 2>/dev/null | grep -q ImageMagick || need+=(imagemagick)
command -v pnmrotate >/dev/null || need+=(netpbm)
command -v gnuplot >/dev/null || need+=(gnuplot-nox)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
