#!/usr/bin/env bash
# The package stage of ./test: builds the Debian packages, runs lintian on them, checks the
# Kubernetes examples against the program, and installs the packages into a fresh Debian 12
# root made by mmdebstrap from Debian's packages (tests/package/in-root.sh checks it there).
# Everything it writes stays in build/package; the root is deleted when the checks are done.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
build=build/package
jobs=${LYN_JOBS:-$(nproc)}
mirror=${LYN_DEBIAN_MIRROR:-http://deb.debian.org/debian}

cmake -S . -B "$build" -G Ninja -DLYN_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLYN_BUILD_TESTS=OFF -DLYN_BUILD_BENCH=OFF -DLYN_PACKAGE=ON -DCMAKE_INSTALL_PREFIX=/usr \
  >/dev/null
cmake --build "$build" -j "$jobs"
rm -rf "$build/debs" "$build/_CPack_Packages"
(cd "$build" && cpack -G DEB -B "$PWD/debs" >/dev/null)
rm -rf "$build/debs/_CPack_Packages"
ls "$build"/debs/*.deb
version=$(sed -n 's/.*cLynVersion = "\(.*\)";/\1/p' src/base/lynBase_Classes.h)

# lintian: clean but for the tag explained here.
#   initial-upload-closes-no-bugs: the packages are built from this tree for its operators, not
#   uploaded to Debian, so no bug (ITP) is there to close.
lintian --tag-display-limit 0 --fail-on warning,error \
  --suppress-tags initial-upload-closes-no-bugs "$build"/debs/*.deb

python3 tests/package/check_manifests.py examples/kubernetes "$build/app/lynstun/lynstun"

# A fresh Debian 12 with apt, man and systemd (for systemd-analyze verify), nothing cached
# outside the build folder; the packages are installed and checked inside it by the hook.
mkdir -p "$build/tmp"
TMPDIR=$PWD/$build/tmp mmdebstrap --variant=apt --format=null --quiet \
  --aptopt='APT::Install-Recommends "false"' --include=man-db,systemd \
  --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
  --customize-hook="copy-in $build/debs /tmp" \
  --customize-hook="tests/package/in-root.sh \"\$1\" $version" \
  bookworm /dev/null "$mirror"
