#!/usr/bin/env bash
# The packages the package tests keep a child running with: this release's
# .deb and MSI with the test child (tools/test_child, which can write a line
# every 100 ms for ever) in the demo child's place, and the service and
# zelvoractl pinned to it (zelvora-test-service and zelvoractl-test, the same
# sources). Made from the build folders scripts/package left behind, so only
# the test programs are compiled, once, and the release packages stay as
# they are. Never a release: the test child acts on its argument.
#
#   OUT/zelvora-helper_<version>_amd64.deb   the .deb, its three programs
#                                            swapped for those (the maintainer
#                                            scripts and units are the .deb's)
#   OUT/zelvora-helper_<previous>_amd64.deb  the same stamped <previous>, to
#                                            upgrade from: the two releases'
#                                            Debian programs are the same build
#                                            (the version is the package's)
#   OUT/ZelvoraHelper-<version>-x64.msi      the MSI built from those programs
#   OUT/ZelvoraHelper-<previous>-x64.msi     the same stamped <previous>, to
#                                            upgrade from (the same programs:
#                                            the version is the package's)
#
# Usage: test_child_variants.sh DEB PREVIOUS_VERSION OUT
set -euo pipefail
cd "$(dirname "$0")/../.."
deb=$(realpath "$1") previous=$2 out=$3
debian_build=build/package/debian/zelvora-helper/debian/build
windows_build=build/package/windows
PROGRAMS=(zelvora-test-service zelvoractl-test zelvora-test-child)
for build in "$debian_build" "$windows_build"; do
  [[ -f $build/CMakeCache.txt ]] || { echo "test_child_variants: no $build: run scripts/package first" >&2; exit 1; }
done
rm -rf "$out"
mkdir -p "$out"
out=$(realpath "$out")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# built PROGRAM... in a build folder, quietly unless it fails.
built() {
  cmake --build "$1" --target "${@:2}" >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; return 1; }
}

# --- the .deb ------------------------------------------------------------------
built "$debian_build" "${PROGRAMS[@]}"
digest=$(cat "$debian_build/tools/test_child/generated/accepted_digest.txt")
[[ $digest == $(sha256sum "$debian_build/tools/test_child/zelvora-test-child" | cut -d' ' -f1) ]] ||
  { echo "test_child_variants: the test service does not pin the test child it is packaged with" >&2; exit 1; }
tree=$work/deb
dpkg-deb -R "$deb" "$tree"
# Stripped as dh_strip strips the release's (the child is pinned as built).
install -s -m 755 "$debian_build/tools/test_child/zelvora-test-service" "$tree/usr/sbin/zelvora-helper"
install -s -m 755 "$debian_build/tools/test_child/zelvoractl-test" "$tree/usr/bin/zelvoractl"
install -m 755 "$debian_build/tools/test_child/zelvora-test-child" "$tree/usr/libexec/zelvora-helper/zelvora-helper-child"
# The description states the pin, md5sums the files.
sed -i -E "s/^ [0-9a-f]{64}$/ $digest/" "$tree/DEBIAN/control"
(cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum >DEBIAN/md5sums)
version=$(dpkg-deb -f "$deb" Version)
dpkg-deb --root-owner-group -Zgzip -b "$tree" "$out/$(basename "$deb")" >/dev/null
sed -i "s/^Version: .*/Version: $previous/" "$tree/DEBIAN/control"
dpkg-deb --root-owner-group -Zgzip -b "$tree" "$out/zelvora-helper_${previous}_$(dpkg-deb -f "$deb" Architecture).deb" >/dev/null

# --- the MSI -------------------------------------------------------------------
built "$windows_build" "${PROGRAMS[@]}"
programs=$windows_build/tools/test_child
packaging/windows/build-msi "$version" "$(cat "$programs/generated/accepted_digest.txt")" \
  "$programs/zelvora-test-service.exe" "$programs/zelvora-test-child.exe" "$programs/zelvoractl-test.exe" \
  "$out/ZelvoraHelper-$version-x64.msi"
packaging/windows/build-msi "$previous" "$(cat "$programs/generated/accepted_digest.txt")" \
  "$programs/zelvora-test-service.exe" "$programs/zelvora-test-child.exe" "$programs/zelvoractl-test.exe" \
  "$out/ZelvoraHelper-$previous-x64.msi"
ls "$out"
