#!/usr/bin/env bash
# The package stage of ./test: builds the Debian packages, runs lintian on them, checks the
# Kubernetes examples against the program, and installs the packages into a fresh Debian 12
# root made by mmdebstrap from Debian's packages (tests/package/in-root.sh checks it there).
# Everything it writes stays in build/package: the root is deleted when the checks are done, and
# the packages apt downloaded are kept in build/package/apt-cache for the next run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
build=build/package
jobs=${LYN_JOBS:-$(nproc)}
mirror=${LYN_DEBIAN_MIRROR:-http://deb.debian.org/debian}

phase() { echo "--- package: $* ($SECONDS s)"; }
phase build
# The configure preset "package" (CMakePresets.json): installed under /usr, without tests and
# without debug information, since the packages are stripped.
cmake --preset package >/dev/null
cmake --build --preset package -j "$jobs"
rm -rf "$build/debs" "$build/_CPack_Packages"
(cd "$build" && cpack -G DEB -B "$PWD/debs" >/dev/null)
rm -rf "$build/debs/_CPack_Packages"
ls "$build"/debs/*.deb
version=$(sed -n 's/.*cLynVersion = "\(.*\)";/\1/p' src/base/lynBase_Classes.h)

phase lintian
# lintian: clean but for the tag explained here.
#   initial-upload-closes-no-bugs: the packages are built from this tree for its operators, not
#   uploaded to Debian, so no bug (ITP) is there to close.
lintian --tag-display-limit 0 --fail-on warning,error \
  --suppress-tags initial-upload-closes-no-bugs "$build"/debs/*.deb

phase kubernetes examples
python3 tests/package/check_manifests.py examples/kubernetes "$build/app/lynstun/lynstun"

# A fresh Debian 12 with apt, man and systemd (for systemd-analyze verify), nothing cached
# outside the build folder; the packages are installed and checked inside it by the hook.
phase mmdebstrap
cache=$build/apt-cache
mkdir -p "$build/tmp" "$cache"
TMPDIR=$PWD/$build/tmp mmdebstrap --variant=apt --format=null --quiet \
  --aptopt='APT::Install-Recommends "false"' --include=man-db,systemd \
  --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
  --skip=download/empty --skip=essential/unlink \
  --setup-hook='mkdir -p "$1"/var/cache/apt/archives/' \
  --setup-hook="sync-in $cache /var/cache/apt/archives/" \
  --customize-hook="copy-in $build/debs /tmp" \
  --customize-hook="tests/package/in-root.sh \"\$1\" $version" \
  --customize-hook="sync-out /var/cache/apt/archives $cache" \
  bookworm /dev/null "$mirror"
find "$cache" -name 'lyn*.deb' -delete # the packages under test are built afresh each run
phase done
