// Root's system instance against a hostile member of its group: whatever a
// member does with what the group lets it do, the daemon starts, keeps
// running and keeps publishing. Each case runs the real daemon on /run/linkmond
// in a mount namespace of its own (a tmpfs on /run, and an /etc/group that
// names "linkmond" as gid 4243 bound over the host's), so nothing of the host
// changes. The member is uid 4242 in group 4243, made with setpriv.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/fakes/netns.h"
#include "tests/fakes/spawned_process.h"
#include "tests/fakes/test_env.h"

namespace {

using linkmond_test::runCommand;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kTools = LINKMOND_TOOLS_DIR;

// What every case shares. The daemon is started by `start` (after the
// case's preparation, with the case's settings), and `publishes N` moves the
// namespace's address to 10.77.N.2 and prints "published N" once the record
// shows it: the daemon still runs its cycle and writes the record. (Each
// address in a subnet of its own: deleting a primary address deletes the
// secondaries of its subnet with it.)
const char* const kPrologue = R"sh(
set -u
: > "$WORK/daemon.log"
mount -t tmpfs -o mode=0755 lmrun /run
grep -v '^linkmond:' /etc/group > "$WORK/group"
echo 'linkmond:x:4243:' >> "$WORK/group"
mount --bind "$WORK/group" /etc/group
unset LINKMOND_RUNTIME_DIR
export XDG_RUNTIME_DIR=/nonexistent
G=/run/linkmond/groups
member=(setpriv --reuid 4242 --regid 4242 --groups 4243)
# attack FILE ARGS...: the helper as the member, in the background, its
# output in $WORK/FILE; waitOut FILE WORD waits until that output says WORD.
attackers=
attack() { local out=$1; shift; "${member[@]}" "$HELPER" "$@" <&0 > "$WORK/$out" & attackers="$attackers $!"; }
waitOut() { for i in $(seq 100); do grep -qs "$2" "$WORK/$1" && break; sleep 0.1; done; cat "$WORK/$1"; }
ip link add lmha type veth peer name lmhb
ip addr add 10.77.2.2/24 dev lmha
ip link set lmhb up
ip link set lmha up
current=2
localIp() { "$TOOLS/linkmondctl" status --json 2>/dev/null | grep -o '"localIpv4": *"[0-9.]*"' | grep -o '[0-9.]*"$' | tr -d '"'; }
waitFor() { for i in $(seq 200); do [ "$(localIp)" = "$1" ] && return 0; sleep 0.1; done; return 1; }
start() {
  env "$@" "$TOOLS/linkmond" --config-dir "$CFG" >>"$WORK/daemon.log" 2>&1 &
  daemon=$!
  if waitFor 10.77.2.2; then echo started; else echo "not started"; tail -n 3 "$WORK/daemon.log"; ip link del lmha; exit 1; fi
}
publishes() {
  ip addr add 10.77.$1.2/24 dev lmha
  ip addr del 10.77.$current.2/24 dev lmha
  current=$1
  if waitFor 10.77.$1.2; then echo "published $1"; else echo "not published $1"; fi
}
# The metrics file is rewritten after each cycle: waits for a count to show.
metric() {
  for i in $(seq 50); do "$TOOLS/linkmondctl" metrics | grep -q "^$1 [1-9]" && break; sleep 0.1; done
  "$TOOLS/linkmondctl" metrics | grep "^$1 "
}
daemonSocket() { ls -d $G/networkGroup/m-* | head -n 1; }
)sh";

// After the case: the daemon still runs, a member's post reaches it, and it
// stops cleanly when asked.
const char* const kEpilogue = R"sh(
if [ -n "$attackers" ]; then kill $attackers; wait $attackers 2>/dev/null; sleep 1; fi
if kill -0 $daemon 2>/dev/null; then echo alive; else echo dead; fi
"${member[@]}" "$TOOLS/linkmondctl" post networkGroup 0x42 | sed 's/^/post: /'
kill -TERM $daemon
wait $daemon
echo "exit $?"
grep -E 'warning|error' "$WORK/daemon.log" | sed 's/^.*\] \[/log: [/'
ip link del lmha
)sh";

class HostileMember : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the system instance is root's scope";
        for (const char* tool : {"setpriv", "prlimit", "unshare"}) {
            if (runCommand({tool, "--version"}) != 0) GTEST_SKIP() << "no " << tool << " here";
        }
        std::string why;
        ns_ = linkmond_test::NetNamespace::create(&why);
        if (!ns_) GTEST_SKIP() << "cannot make a network namespace here (" << why << ")";
        work_ = dirs_.runtimeDir().substr(0, dirs_.runtimeDir().rfind('/'));
        ASSERT_EQ(chmod(work_.c_str(), 0755), 0);
    }

    // Runs the case's script between the prologue and the epilogue; its
    // output, whatever the exit status.
    std::string run(const std::string& body) {
        const std::string script = std::string(kPrologue) + body + kEpilogue;
        std::string out;
        runCommand({"env", "WORK=" + work_, "TOOLS=" + kTools, "CFG=" + dirs_.configDir(),
                    "HELPER=" + linkmond_test::helperPath("group_helper"), "unshare", "--mount", "--propagation",
                    "private", "bash", "-c", script},
                   &out, &ns_->netns());
        return out;
    }

    linkmond_test::IsolatedDirs dirs_;
    std::string work_;
    std::unique_ptr<linkmond_test::NetNamespace> ns_;
};

void expectAliveAndPublishing(const std::string& out) {
    EXPECT_THAT(out, HasSubstr("started\n"));
    EXPECT_THAT(out, HasSubstr("published 3\n"));
    EXPECT_THAT(out, HasSubstr("alive\n"));
    EXPECT_THAT(out, HasSubstr("post: reached 1 member\n")) << "the daemon's own member";
    EXPECT_THAT(out, HasSubstr("exit 0\n"));
}

// Before root's first start a member makes the group directories (a groups/
// left open to the group, as an older layout had it): root sets them aside,
// makes its own, and no member can make a group afterwards. Root without
// capabilities (as the unit runs it) cannot empty a member's directory: that
// one stays aside, out of the way.
TEST_F(HostileMember, DirectoriesAMemberMadeAreSetAsideAndMadeAgainByRoot) {
    const struct {
        const char* what;
        const char* start;
        bool removed;
    } cases[] = {
        {"root", "start", true},
        {"root without capabilities, in the group linkmond",
         "start setpriv --regid 4243 --clear-groups --bounding-set -all --inh-caps -all", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = run(R"sh(
mkdir -m 0755 /run/linkmond
mkdir $G
chown 0:4243 $G
chmod 3770 $G
"${member[@]}" mkdir $G/networkGroup $G/timeGroup $G/squatted
"${member[@]}" touch $G/networkGroup/m-0000000000000001
)sh" + std::string(c.start) + R"sh(
stat -c 'mode %a %u:%g %n' $G $G/networkGroup $G/timeGroup
ls -A $G | sed 's/^/entry: /'
if "${member[@]}" mkdir $G/another 2>/dev/null; then echo "member made a group"; else echo "member cannot make a group"; fi
publishes 3
)sh");
        expectAliveAndPublishing(out);
        EXPECT_THAT(out, HasSubstr("mode 750 0:4243 /run/linkmond/groups\n"));
        EXPECT_THAT(out, HasSubstr("mode 3770 0:4243 /run/linkmond/groups/networkGroup\n"));
        EXPECT_THAT(out, HasSubstr("mode 3770 0:4243 /run/linkmond/groups/timeGroup\n"));
        EXPECT_THAT(out, Not(HasSubstr("entry: squatted"))) << "a member's own group stays";
        EXPECT_THAT(out, HasSubstr("member cannot make a group\n"));
        EXPECT_THAT(out, HasSubstr("/run/linkmond/groups/networkGroup was made by uid 4242 (gid 4243"));
        if (c.removed) {
            EXPECT_THAT(out, Not(HasSubstr("entry: .refused"))) << "what was set aside is removed";
        } else {
            EXPECT_THAT(out, HasSubstr("entry: .refused-")) << "what root could not empty stays aside";
            EXPECT_THAT(out, HasSubstr("not by root; set aside as .refused-"));
        }
    }
}

// A member holds many connections to the daemon's member socket, more than
// the daemon has descriptors: beyond its share they are refused and counted.
TEST_F(HostileMember, AConnectionFloodIsRefusedBeyondTheUsersShare) {
    const std::string out = run(R"sh(
start prlimit --nofile=256:256 env LINKMOND_MAX_CONNECTIONS_PER_USER=16
attack flood.out hold-connections "$(daemonSocket)" 300 60
waitOut flood.out held
publishes 3
)sh");
    expectAliveAndPublishing(out);
    EXPECT_THAT(out, HasSubstr("held 16\n")) << "the other 284 were refused";
    EXPECT_THAT(out, HasSubstr("refused a connection from uid 4242: that user holds "
                               "LINKMOND_MAX_CONNECTIONS_PER_USER connections"));
}

// Limits set so high that a flood takes every descriptor: the check of the
// record cannot run, and the daemon says so and goes on instead of stopping
// for a record that was never replaced.
TEST_F(HostileMember, WithoutDescriptorsTheRecordCheckSaysWhyAndTheDaemonGoesOn) {
    const std::string out = run(R"sh(
start prlimit --nofile=128:128 env LINKMOND_RESERVED_FDS=1 LINKMOND_MAX_CONNECTIONS=1000 LINKMOND_MAX_CONNECTIONS_PER_USER=1000
attack flood.out hold-connections "$(daemonSocket)" 200 60
waitOut flood.out held > /dev/null
sleep 2
kill $attackers
wait $attackers 2>/dev/null
attackers=
sleep 1
publishes 3
)sh");
    expectAliveAndPublishing(out);
    EXPECT_THAT(out, HasSubstr("cannot check that the service still writes /run/linkmond/networkData: out of file "
                               "descriptors"));
    EXPECT_THAT(out, Not(HasSubstr("record replaced")));
}

// A member plants listening sockets named as members in the group, which
// never accept: the daemon's posts connect to the user's share of them only,
// and its descriptors stay well within its limit.
TEST_F(HostileMember, PlantedSocketsGetOnlyTheirUsersShareOfConnections) {
    const std::string out = run(R"sh(
start prlimit --nofile=256:256 env LINKMOND_MAX_MEMBERS_PER_USER=8
attack plant.out plant-sockets $G/networkGroup 300 60
waitOut plant.out planted
publishes 3
metric linkmond_group_members_skipped_total
if [ -d /proc/$daemon/fd ]; then
  sockets=$(ls -l /proc/$daemon/fd | grep -c socket)
  [ "$sockets" -lt 64 ] && echo "sockets below 64" || echo "sockets $sockets"
fi
)sh");
    expectAliveAndPublishing(out);
    EXPECT_THAT(out, HasSubstr("planted 300\n"));
    EXPECT_THAT(out, HasSubstr("linkmond_group_members_skipped_total 292\n"));
    EXPECT_THAT(out, HasSubstr("sockets below 64\n"));
    EXPECT_THAT(out, HasSubstr("a member entry of uid 4242 is left unconnected: its user has "
                               "LINKMOND_MAX_MEMBERS_PER_USER members connected"));
}

// A member posts 10,000 messages back to back to a group with another member
// that keeps up on average: nothing is lost, and the daemon (a member too)
// goes on.
TEST_F(HostileMember, ABurstOfTenThousandPostsLosesNothing) {
    const std::string out = run(R"sh(
start
mkfifo "$WORK/hold"
exec 3<>"$WORK/hold"
attack listener.out member networkGroup <&3
waitOut listener.out ready | head -n 1
"${member[@]}" "$HELPER" burst networkGroup 10000
for i in $(seq 200); do [ "$(grep -c ' f00d ' "$WORK/listener.out")" -ge 10000 ] && break; sleep 0.1; done
echo "received $(grep -c ' f00d ' "$WORK/listener.out")"
publishes 3
)sh");
    expectAliveAndPublishing(out);
    EXPECT_THAT(out, HasSubstr("reached 20000\n")) << "both members, every post";
    EXPECT_THAT(out, HasSubstr("received 10000\n"));
}

}  // namespace
