#!/usr/bin/env bash
# Builds the Debian packages from the source tree with dpkg-buildpackage,
# checks them with lintian (no error, no warning that the packages do not
# override with a reason), and installs them with apt-get into a throw-away
# copy of this machine: an overlay over / in a mount namespace of its own, so
# the machine itself never changes. There it checks what the packages put in
# place, runs the installed service, verifies the unit, and purges the
# packages again.
#
#   deb_install_test.sh SOURCE_DIR
#
# Exit 77 (skipped) without root or overlayfs.
set -euo pipefail

source_dir=$1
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
chmod 755 "$work"

# dpkg-buildpackage writes the packages beside the source folder: a copy of
# the tree (without build trees) in the work folder.
mkdir "$work/src"
tar -C "$source_dir" --exclude=./build --exclude=./.git --exclude='./obj-*' -cf - . | tar -C "$work/src" -xf -
(cd "$work/src" && DEB_BUILD_OPTIONS="parallel=4 ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -b -uc -us) \
    >"$work/build.log" 2>&1 || {
    tail -n 60 "$work/build.log"
    echo "FAIL: dpkg-buildpackage"
    exit 1
}
for p in liblinkmond1 liblinkmond-dev liblinkmond-client1 liblinkmond-client-dev linkmond \
    liblinkmond1-dbgsym liblinkmond-client1-dbgsym linkmond-dbgsym; do
    if ! ls "$work/${p}_"*.deb >/dev/null 2>&1; then
        echo "FAIL: no package $p"
        exit 1
    fi
done
echo "built $(cd "$work" && ls ./*.deb | tr '\n' ' ')"

# lintian advises against running as root: it reads the packages as nobody.
chmod -R a+rX "$work"
if ! setpriv --reuid nobody --regid nogroup --clear-groups env HOME=/tmp \
    lintian --fail-on error,warning --no-tag-display-limit "$work"/linkmond_*.changes >"$work/lintian.log" 2>&1; then
    cat "$work/lintian.log"
    echo "FAIL: lintian"
    exit 1
fi
echo "ok: lintian reports no error and no warning"

mkdir -p "$work/upper/var/tmp/linkmond-test" "$work/overlay-work" "$work/root"
cp -r "$work"/*.deb "$here/in_root.sh" "$here/consumers" "$work/upper/var/tmp/linkmond-test/"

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
    exec chroot "$root" bash /var/tmp/linkmond-test/in_root.sh /var/tmp/linkmond-test
' _ "$work"
