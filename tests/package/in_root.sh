#!/usr/bin/env bash
# Runs inside the overlay root of deb_install_test.sh.
set -uo pipefail

debs=$1
failures=0
check() {  # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@" >/tmp/check.out 2>&1; then
        echo "ok: $what"
    else
        echo "FAIL: $what"
        sed 's/^/    /' /tmp/check.out
        failures=$((failures + 1))
    fi
}

# Waits (bounded) until the shell condition holds; false when it never did.
# The bound only matters when something is wrong: the package test runs
# beside the rest of the suite, on as few as two cores.
wait_for() {  # wait_for CONDITION
    local _
    for _ in $(seq 200); do
        bash -c "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

export DEBIAN_FRONTEND=noninteractive
packages=(liblinkmond1 liblinkmond-dev liblinkmond-client1 liblinkmond-client-dev linkmond)
files=()
for p in "${packages[@]}"; do files+=("$debs/${p}_"*.deb); done
if ! apt-get install -y "${files[@]}" >/tmp/apt.log 2>&1; then
    cat /tmp/apt.log
    echo "FAIL: apt-get install ${packages[*]}"
    exit 1
fi
echo "ok: apt-get install ${packages[*]}"
dpkg -L "${packages[@]}" >/tmp/package-files

lib=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
export lib
for f in /usr/include/linkmond.h /usr/include/linkmond.hpp $lib/liblinkmond.so.1 $lib/liblinkmond.so \
    /usr/include/linkmond-client.h $lib/liblinkmond-client.so.1 $lib/pkgconfig/linkmond-client.pc \
    $lib/pkgconfig/linkmond.pc $lib/cmake/linkmond/linkmondConfig.cmake \
    $lib/cmake/linkmond-client/linkmond-clientConfig.cmake \
    /usr/bin/linkmondctl /usr/sbin/linkmond /usr/sbin/linkmond-keeper /lib/systemd/system/linkmond.service \
    /usr/lib/sysusers.d/linkmond.conf /usr/share/bash-completion/completions/linkmondctl \
    /usr/share/zsh/vendor-completions/_linkmondctl /usr/share/fish/vendor_completions.d/linkmondctl.fish \
    /usr/share/man/man8/linkmond.8.gz /usr/share/man/man8/linkmond-keeper.8.gz /usr/share/man/man1/linkmondctl.1.gz \
    /usr/share/doc/linkmond/copyright /etc/linkmond/system.ini; do
    check "installed $f" test -e "$f"
done
check "/etc/linkmond/system.ini is a conffile" \
    bash -c "dpkg-query -W -f='\${Conffiles}' linkmond | grep -q ' /etc/linkmond/system.ini '"
for f in /usr/sbin/linkmond /usr/sbin/linkmond-keeper /usr/bin/linkmondctl $lib/liblinkmond.so.1 $lib/liblinkmond-client.so.1; do
    check "$f is stripped" bash -c "file -L $f | grep -q ', stripped'"
done
check "the library's SONAME is liblinkmond.so.1" \
    bash -c 'readelf -d $lib/liblinkmond.so | grep -F "Library soname: [liblinkmond.so.1]"'
check "the development link points at the versioned library" \
    bash -c '[ "$(readlink -f $lib/liblinkmond.so)" = "$(readlink -f $lib/liblinkmond.so.1)" ]'
check "the group linkmond exists" getent group linkmond
check "the unit starts the installed daemon" grep -qx 'ExecStart=/usr/sbin/linkmond .*' /lib/systemd/system/linkmond.service
check "systemd-analyze verify accepts the unit" systemd-analyze verify /lib/systemd/system/linkmond.service
systemd-analyze security --offline=yes linkmond.service >/tmp/security.txt 2>&1
exposure=$(sed -n 's/.*Overall exposure level for linkmond.service: \([0-9.]*\).*/\1/p' /tmp/security.txt)
echo "systemd-analyze security: exposure ${exposure:-unknown}"
check "the unit's exposure is at most 2.0" awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.0) }'
check "man finds linkmond(8)" man -w 8 linkmond
check "pkg-config knows linkmond" pkg-config --exists linkmond

consumers=/var/tmp/linkmond-test/consumers
check "a C99 program builds against linkmond-client with pkg-config" \
    bash -c "cc -std=c99 -pedantic -Wall -Wextra -Werror -o /tmp/group_watch $consumers/group_watch.c \$(pkg-config --cflags --libs linkmond-client)"

check "a C99 program builds against linkmond.h with pkg-config" \
    bash -c "cc -std=c99 -pedantic -Wall -Wextra -Werror -o /tmp/record_reader_c99 $consumers/record_reader.c \$(pkg-config --cflags --libs linkmond)"
check "a C++11 program builds against linkmond.hpp with pkg-config" \
    bash -c "c++ -std=c++11 -pedantic -Wall -Wextra -Werror -o /tmp/record_reader_cxx11 $consumers/record_reader.cpp \$(pkg-config --cflags --libs linkmond)"
check "C99, C++11 and client programs build with find_package(linkmond)" \
    bash -c "cmake -S $consumers/cmake -B /tmp/consumers-build -G Ninja >/dev/null && cmake --build /tmp/consumers-build"

# The installed daemon with no --library finds the installed library. A
# member built against the installed client library joins first, so that it
# hears the first cycle (the adapter list, then the new address) and then a
# post of linkmondctl with both parameters.
rt=/tmp/linkmond-rt
mkdir -m 700 "$rt"
/tmp/group_watch "$rt" networkGroup 3 >/tmp/group_watch.out 2>&1 &
watcher=$!
wait_for 'grep -q joined /tmp/group_watch.out'
check "the client program joined networkGroup" grep -q joined /tmp/group_watch.out
# The exact messages of the service: without the field keeper beside it.
LINKMOND_KEEPER=0 /usr/sbin/linkmond --runtime-dir "$rt" --config-dir /etc >/tmp/linkmond.log 2>&1 &
daemon=$!
running=no
wait_for "/usr/bin/linkmondctl --runtime-dir $rt status --json | grep -Eq '\"serviceRunning\": ?true'" &&
    running=yes
check "the installed service runs and publishes its record" test "$running" = yes
# The record shows the service running before the daemon, back from the
# start call, logs where the library came from.
wait_for "grep -q 'started from ' /tmp/linkmond.log"
check "the daemon loaded the installed library" grep -q "started from $lib/liblinkmond.so.1" /tmp/linkmond.log
wait_for '[ "$(grep -c 0xb000 /tmp/group_watch.out)" -ge 2 ]'
/usr/bin/linkmondctl --runtime-dir "$rt" post networkGroup 0xB0003 7 -3 >/dev/null 2>&1
wait "$watcher"
check "the C client received the service's messages" \
    bash -c 'diff <(printf "joined\n0xb0007 0 0\n0xb0002 0 0\n0xb0003 7 -3\n") /tmp/group_watch.out'

# Programs of the host read the running service's record.
reader_expect=$'running 1\ncable 1\nip 10.78.0.2\nwanSta 2\nservice Linkmond'
for reader in /tmp/record_reader_c99 /tmp/consumers-build/record_reader_c; do
    check "$(basename "$reader") reads the record" \
        bash -c "diff <(printf '%s\n' \"$reader_expect\") <(LINKMOND_RUNTIME_DIR=$rt $reader)"
done
for reader in /tmp/record_reader_cxx11 /tmp/consumers-build/record_reader_cxx; do
    check "$(basename "$reader") reads the record, the time and the adapter list" \
        bash -c "diff <(printf '%s\nsane-year 1\nadapters 0\n' \"$reader_expect\") <(LINKMOND_RUNTIME_DIR=$rt $reader)"
done

kill -TERM "$daemon" 2>/dev/null
wait "$daemon"
status=$?
check "the daemon exits 0 on SIGTERM" test "$status" -eq 0

# Started as the unit starts it (Type=notify, a watchdog): ready after the
# first cycle with the adapter in its status line, a keep-alive per cycle,
# and STOPPING=1 on the way out.
check "a listener for the notification socket builds" \
    cc -std=c99 -Wall -Wextra -Werror -o /tmp/notify_listen $consumers/notify_listen.c
/tmp/notify_listen /tmp/notify.sock >/tmp/notify.out 2>&1 &
listener=$!
wait_for 'grep -q joined /tmp/notify.out'
NOTIFY_SOCKET=/tmp/notify.sock WATCHDOG_USEC=30000000 /usr/sbin/linkmond --runtime-dir "$rt" >/tmp/notify-daemon.log 2>&1 &
daemon=$!
wait_for 'grep -q READY=1 /tmp/notify.out'
check "the daemon says READY=1 with the current adapter" grep -q 'READY=1 STATUS=current adapter "lmpkg0" 10.78.0.2 WATCHDOG=1' /tmp/notify.out
kill -TERM "$daemon" 2>/dev/null
wait "$daemon"
wait "$listener"
check "the daemon says STOPPING=1 when it stops" grep -qx 'STOPPING=1' /tmp/notify.out

# The system instance, as the unit runs it: every user reads it with no
# settings; members of the group linkmond join and post, others cannot.
/usr/sbin/linkmond --runtime-dir /run/linkmond --config-dir /etc >/tmp/system.log 2>&1 &
system=$!
wait_for '/usr/bin/linkmondctl --runtime-dir /run/linkmond status --json 2>/dev/null | grep -Eq "\"localIpv4\": ?\"10.78.0.2\""'
gid=$(getent group linkmond | cut -d: -f3)
outsider=(setpriv --reuid 4242 --regid 4242 --clear-groups)
member=(setpriv --reuid 4243 --regid 4243 --groups "$gid")
check "another user with no settings reads the system instance's record" \
    bash -c "env -u LINKMOND_RUNTIME_DIR ${outsider[*]} /usr/bin/linkmondctl status --json | grep -Eq '\"localIpv4\": ?\"10.78.0.2\"'"
"${member[@]}" /tmp/group_watch /run/linkmond timeGroup 1 >/tmp/member_watch.out 2>&1 &
watcher=$!
wait_for 'grep -q joined /tmp/member_watch.out'
check "the member joined the system instance's timeGroup" grep -q joined /tmp/member_watch.out
/usr/bin/linkmondctl --runtime-dir /run/linkmond post timeGroup 0xB0001 5 6 >/dev/null 2>&1
wait "$watcher"
check "a member of linkmond receives the system instance's timeGroup" \
    bash -c 'diff <(printf "joined\n0xb0001 5 6\n") /tmp/member_watch.out'
check "a member of linkmond posts to networkGroup" \
    bash -c "${member[*]} /usr/bin/linkmondctl post networkGroup 0x77"
check "another user cannot join the system instance's groups" \
    bash -c "! ${outsider[*]} /tmp/group_watch /run/linkmond networkGroup 1"
check "another user cannot post to them" \
    bash -c "! ${outsider[*]} /usr/bin/linkmondctl post networkGroup 0x78"
check "the daemon runs the installed keeper, which keeps the record's netmask" \
    bash -c "grep -q 'keeper started (process' /tmp/system.log &&
             /usr/bin/linkmondctl --runtime-dir /run/linkmond status --json | grep -Eq '\"netmaskIpv4\": ?\"255\\.'"
kill -TERM "$system" 2>/dev/null
wait "$system"
keeper=$(sed -n 's/.*keeper started (process \([0-9]*\)).*/\1/p' /tmp/system.log | head -n 1)
check "the keeper ended with the daemon" bash -c "[ -n '$keeper' ] && ! kill -0 '$keeper' 2>/dev/null"
check "the daemon heard the member's post and not the other user's" \
    bash -c 'grep -q "(0x77)" /tmp/system.log && ! grep -q "(0x78)" /tmp/system.log'

if ! apt-get purge -y "${packages[@]}" >/tmp/apt.log 2>&1; then
    cat /tmp/apt.log
    failures=$((failures + 1))
fi
check "apt-get purge leaves no file of the packages" \
    bash -c 'while read -r f; do if [ -e "$f" ] && [ ! -d "$f" ]; then echo "left: $f"; exit 1; fi; done </tmp/package-files'
check "apt-get purge takes /etc/linkmond and /run/linkmond away" test ! -e /etc/linkmond -a ! -e /run/linkmond
check "dpkg knows none of the packages any more" \
    bash -c "! dpkg-query -W -f='\${db:Status-Abbrev} \${Package}\n' ${packages[*]} 2>/dev/null | grep -v '^un '"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    cat /tmp/linkmond.log /tmp/system.log 2>/dev/null
    exit 1
fi
echo "all checks passed"
