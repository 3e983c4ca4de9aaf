#!/usr/bin/env bash
# Builds the Debian package from a build tree and installs it with apt-get
# into a throw-away copy of this machine: an overlay over / in a mount
# namespace of its own, so the machine itself never changes. There it checks
# what the package put in place, runs the installed service, verifies the
# unit, and removes the package again.
#
#   deb_install_test.sh BUILD_DIR CPACK [CONSUMERS_DIR]
#
# Exit 77 (skipped) without root or overlayfs.
set -euo pipefail

build_dir=$1
cpack=$2
here=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root for a mount namespace and an overlay root"
    exit 77
fi
if ! grep -qw overlay /proc/filesystems; then
    echo "skipped: the kernel has no overlayfs"
    exit 77
fi

work=$(mktemp -d /tmp/linkmond-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT

"$cpack" --config "$build_dir/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log"
    exit 1
}
deb=$(ls "$work"/pkg/linkmond_*.deb)
echo "built $(basename "$deb")"

mkdir -p "$work/upper/var/tmp/linkmond-test" "$work/overlay-work" "$work/root"
cp -r "$deb" "$here/in_root.sh" "$here/consumers" "$work/upper/var/tmp/linkmond-test/"

# A network namespace of its own too: the installed service looks at a
# network of the test's own (loopback and one veth pair), not at the
# machine's.
unshare --mount --net --propagation private bash -euc '
    work=$1
    root=$work/root
    mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$root"
    mount --rbind /dev "$root/dev"
    mount -t proc proc "$root/proc"
    mount -t tmpfs tmpfs "$root/run"
    mount -t tmpfs tmpfs "$root/tmp"
    ip link set lo up
    # One adapter with an address, for the service to publish.
    ip link add lmpkg0 type veth peer name lmpkg1
    ip addr add 10.78.0.2/24 dev lmpkg0
    ip link set lmpkg1 up
    ip link set lmpkg0 up
    exec chroot "$root" bash /var/tmp/linkmond-test/in_root.sh /var/tmp/linkmond-test/'"$(basename "$deb")"'
' _ "$work"
