#!/usr/bin/env bash
# The manual pages render without a warning; `cmake --install` and the
# Debian package from `cpack -G DEB` put both programs and both pages in
# place, and the installed programs run on the bundled example.
# Usage: package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d)
# The install below writes the build's list of installed files, which a
# user's install wrote before: it is put back as it was at the end.
manifest=$build/install_manifest.txt
if [ -f "$manifest" ]; then
  cp -p "$manifest" "$work/users-manifest"
  trap 'cp -p "$work/users-manifest" "$manifest"; rm -rf "$work"' EXIT
else
  trap 'rm -f "$manifest"; rm -rf "$work"' EXIT
fi
fail() { echo "FAIL: $*" >&2; exit 1; }

for page in diagonix tailsnip; do
  warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$build/man/$page.1" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man page $page.1: $warnings"
done

# Runs the programs under PREFIX/bin on the bundled example.
check_installed() {
  local prefix=$1
  for f in bin/diagonix bin/tailsnip share/man/man1/diagonix.1.gz share/man/man1/tailsnip.1.gz; do
    [ -f "$prefix/$f" ] || fail "$f is not installed under $prefix"
  done
  "$prefix/bin/diagonix" < "$src/examples/chelsea-frame.ppm" > "$work/upright.ppm"
  "$build/diagonix" < "$src/examples/chelsea-frame.ppm" | cmp - "$work/upright.ppm" ||
    fail "installed diagonix writes other bytes"
  [ "$(head -c 15 "$work/upright.ppm")" = "$(printf 'P6\n450 300\n255')" ] || fail "upright header"
  printf 'not a raw file' > "$work/note.crw"
  local status=0
  "$prefix/bin/tailsnip" "$work/note.crw" 2> "$work/err" || status=$?
  [ $status -eq 1 ] && [ "$(cat "$work/err")" = "$work/note.crw is not a CRW file!" ] ||
    fail "installed tailsnip: status $status, $(cat "$work/err")"
  MANWIDTH=80 man -l "$prefix/share/man/man1/tailsnip.1.gz" | grep -q 'root heap' || fail "tailsnip page"
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
check_installed "$work/prefix"
grep -qx "$work/prefix/bin/diagonix" "$manifest" || fail "the install manifest does not list the install"
cp "$manifest" "$work/installed"

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null)
# Building the package leaves the list of what the install put in place,
# which removing it goes by.
cmp -s "$work/installed" "$manifest" || fail "building the package rewrote the install manifest"
deb=$(ls "$work"/deb/rawtools_*.deb)
dpkg-deb -c "$deb" > "$work/contents"
for f in ./usr/bin/diagonix ./usr/bin/tailsnip ./usr/share/man/man1/diagonix.1.gz ./usr/share/man/man1/tailsnip.1.gz; do
  grep -q " $f\$" "$work/contents" || fail "$f is not in the package"
done
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "the package does not depend on libc6"
# The programs, their pages and the package tell one version.
version=$(dpkg-deb -f "$deb" Version)
for p in diagonix tailsnip; do
  [ "$("$build/$p" --version)" = "$p $version" ] || fail "$p --version is not $version"
  zcat "$build/man/$p.1.gz" | grep -q "^\.TH .* \"$p $version\"" || fail "$p.1 does not name $version"
done
for f in ./usr/share/doc/rawtools/copyright ./usr/share/doc/rawtools/changelog.gz; do
  grep -q " $f\$" "$work/contents" || fail "$f is not in the package"
done
# Debian's package checker, where it is installed: no error and no warning.
if command -v lintian >/dev/null; then
  findings=$(lintian --suppress-tags running-with-root-privileges "$deb" 2>&1 | grep -E '^[EW]: ' || true)
  [ -z "$findings" ] || fail "lintian: $findings"
fi
dpkg-deb -x "$deb" "$work/root"
check_installed "$work/root/usr"
echo "package test passed: $(basename "$deb")"
