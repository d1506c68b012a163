#!/usr/bin/python3
"""Runs inside the container that deploy/check-live boots.

`probe.py keys` runs before the boot: it makes the gateway's key pair under /etc/velmora as an
administrator would, lists one client's key there, and keeps that client's and an unlisted one's
secret certificates for the probe, all with pyzmq, so that the gateway reads certificates that
another implementation wrote.

`probe.py nodes` runs before the boot too: it makes the cluster's credentials in
/etc/velmora/cluster with velmora-node credentials, and writes the options files of three
velmora-node unit instances, /etc/velmora/node-N.conf, a cluster on loopback addresses of its own.

`probe.py check FINDINGS UNIT...` runs as a oneshot unit once the units under test have started.
It checks what the units give the programs, from the outside as a client and an administrator
see it; with velmora-node@1.service among them, the cluster's too: its nodes' sandbox, their
state directories, and rows that outlive the leader's unit killed while it comes back.

`probe.py package FINDINGS DEB UNIT...` runs as that unit in a container without velmora. It
installs the package DEB with dpkg, as an administrator would, and checks what its maintainer
scripts do with its units (UNIT...) under the running systemd: an install that enables and
starts nothing and says how to start the service, an upgrade that restarts what ran, a removal
that stops the units, a purge that removes their enable links.

Either writes one line per finding to FINDINGS: "PASS name: detail" or "FAIL name: detail", then
"DONE" once every check has run. A check that raises is a FAIL of its own; the host reads
nothing into a file without "DONE"."""

import json
import os
import shutil
import subprocess
import sys
import time
import traceback

import zmq
import zmq.auth

SERVICE = "tcp://127.0.0.1:3000"
GATEWAY = "tcp://127.0.0.1:3001"
STATE_DIRECTORY = "/var/lib/velmora"
CONFIGURATION = "/etc/velmora"
CLIENTS = CONFIGURATION + "/clients"
# The probe's own client certificates: "listed", whose public certificate is in CLIENTS, and
# "stranger", whose is not.
KEYS = "/srv/velmora-live/keys"
# Where systemd allocates the users of DynamicUser=yes units.
DYNAMIC_UIDS = range(61184, 65519 + 1)
# Where the install or the package put it, as the probe unit's PATH finds it.
NODE_PROGRAM = "velmora-node"
# The cluster of three velmora-nodes in the container, one instance of velmora-node@ each, on
# loopback addresses of their own; their endpoints keep clear of the service's port 3000, which
# it binds on every interface. Node 1 makes the cluster, the others join it.
NODES = {n: {"raft": f"127.0.0.1{n}:9001", "endpoint": f"tcp://127.0.0.1{n}:4000",
             "peer": f"tcp://127.0.0.1{n}:4002"}
         for n in (1, 2, 3)}
# The cluster's credentials, which the unit hands its node; the probe's commands take them too.
CLUSTER_CREDENTIALS = CONFIGURATION + "/cluster"


class Finding(Exception):
    """A check's failure, with the detail that tells what was seen."""


def request(endpoint, text, timeout=5.0, client=None):
    """The reply to one request, decoded, or None when none came within timeout seconds. With a
    client ("listed" or "stranger"), over CURVE with that client's keys."""
    socket = zmq.Context.instance().socket(zmq.REQ)
    socket.linger = 0
    socket.rcvtimeo = int(timeout * 1000)
    if client is not None:
        socket.curve_publickey, socket.curve_secretkey = zmq.auth.load_certificate(
            f"{KEYS}/{client}.key_secret")
        socket.curve_serverkey, _ = zmq.auth.load_certificate(f"{CONFIGURATION}/gateway.key")
    try:
        socket.connect(endpoint)
        socket.send_string(text)
        return json.loads(socket.recv_string())
    except zmq.Again:
        return None
    finally:
        socket.close()


def expect(endpoint, text, wanted, client=None):
    reply = request(endpoint, text, client=client)
    if reply != wanted:
        raise Finding(f"{text!r} replied {reply!r}, not {wanted!r}")


def answer_within(endpoint, seconds, client=None):
    """Seconds until the endpoint answered init, retried with a fresh socket each time."""
    start = time.monotonic()
    while True:
        reply = request(endpoint, "init", timeout=1.0, client=client)
        if reply == "Velmora Running":
            return time.monotonic() - start
        if time.monotonic() - start > seconds:
            who = f" for {client}" if client else ""
            raise Finding(f"init at {endpoint}{who}: no 'Velmora Running' within {seconds:.0f} s "
                          f"(last reply {reply!r})")
        time.sleep(0.2)


def silent_within(endpoint, seconds, client=None):
    """Seconds until a request of init went unanswered for a second, retried until then."""
    start = time.monotonic()
    while True:
        reply = request(endpoint, "init", timeout=1.0, client=client)
        if reply is None:
            return time.monotonic() - start
        if time.monotonic() - start > seconds:
            raise Finding(f"init at {endpoint} for {client or 'a plain client'} is still "
                          f"answered {seconds:.0f} s on: {reply!r}")


def journal_line(unit, wanted, seconds=10):
    """The first line of the unit's journal that holds `wanted`, waited for."""
    deadline = time.monotonic() + seconds
    while True:
        journal = subprocess.run(["journalctl", "-u", unit, "-o", "cat", "--no-pager"],
                                 capture_output=True, text=True).stdout
        for line in journal.splitlines():
            if wanted in line:
                return line
        if time.monotonic() > deadline:
            raise Finding(f"no line with {wanted!r} in journalctl -u {unit} after {seconds} s")
        time.sleep(0.2)


def show(unit, *properties):
    output = subprocess.run(["systemctl", "show", unit, "-p", ",".join(properties)],
                            check=True, capture_output=True, text=True).stdout
    return dict(line.split("=", 1) for line in output.splitlines() if "=" in line)


def main_pid(unit):
    return int(show(unit, "MainPID")["MainPID"])


def process_status(pid):
    with open(f"/proc/{pid}/status") as status:
        return dict(line.rstrip("\n").split(":\t", 1) for line in status if ":\t" in line)


def check_unprivileged(unit):
    """The unit's main process runs as a user systemd made for it, without any capability and
    unable to gain one."""
    properties = show(unit, "MainPID", "DynamicUser", "User")
    pid = int(properties["MainPID"])
    if pid == 0:
        raise Finding(f"{unit} has no main process")
    if properties["DynamicUser"] != "yes":
        raise Finding(f"{unit} has DynamicUser={properties['DynamicUser']}")
    status = process_status(pid)
    problems = []
    uids = [int(uid) for uid in status["Uid"].split()]
    gids = [int(gid) for gid in status["Gid"].split()]
    if any(uid not in DYNAMIC_UIDS for uid in uids) or any(gid == 0 for gid in gids):
        problems.append(f"Uid {uids}, Gid {gids}")
    for capabilities in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
        if int(status[capabilities], 16) != 0:
            problems.append(f"{capabilities} {status[capabilities]}")
    if status["NoNewPrivs"] != "1":
        problems.append(f"NoNewPrivs {status['NoNewPrivs']}")
    if problems:
        raise Finding(f"{unit} (pid {pid}): " + ", ".join(problems))
    return f"pid {pid}, user {properties['User'] or unit!r}, uid {uids[0]}, no capabilities"


def check_answers():
    return f"answered init after {answer_within(SERVICE, 15):.1f} s"


def check_confined():
    """Connect creates files only in the state directory. The world-writable directories are
    made here so that only the unit's sandbox, not the file modes, can refuse them."""
    for directory in ("/opt/open", "/home/open"):
        os.makedirs(directory, exist_ok=True)
        os.chmod(directory, 0o1777)
    refused = ["/etc/x", "/root/x", "/opt/open/x", "/home/open/x"]
    problems = []
    for name in refused:
        reply = request(SERVICE, f"Connect~{name}")
        if not (isinstance(reply, str) and reply.startswith("Error: ")):
            problems.append(f"Connect~{name} replied {reply!r}")
        if os.path.exists(name + ".db"):
            problems.append(f"{name}.db exists")
    # The service's /tmp is its own: opening there works, and nothing shows in the host's.
    reply = request(SERVICE, "Connect~/tmp/x")
    if reply is not True:
        problems.append(f"Connect~/tmp/x replied {reply!r}")
    if os.path.exists("/tmp/x.db"):
        problems.append("/tmp/x.db is in the host's /tmp")
    if problems:
        raise Finding("; ".join(problems))
    return "refused " + ", ".join(refused) + "; /tmp is its own"


def check_state_directory():
    expect(SERVICE, "Connect~app", True)
    expect(SERVICE, "eQuery~CREATE TABLE t(a)~~", True)
    expect(SERVICE, "mQuery~INSERT INTO t(a) VALUES(?)~1/^/2", True)
    path = os.path.join(STATE_DIRECTORY, "app.db")
    if not os.path.isfile(path):
        raise Finding(f"{path} does not exist")
    owner = os.stat(path).st_uid
    service_uid = int(process_status(main_pid("velmora"))["Uid"].split()[0])
    if owner != service_uid:
        raise Finding(f"{path} belongs to uid {owner}, the service runs as {service_uid}")
    return f"{os.path.realpath(path)}, {os.path.getsize(path)} bytes, uid {owner}"


def check_journal():
    """A failed batch's line, written to standard output, reaches the journal."""
    reply = request(SERVICE, "mQuery~INSERT INTO nosuch(a) VALUES(?)~1")
    if reply != "Error: no such table: nosuch":
        raise Finding(f"the failing batch replied {reply!r}")
    journal_line("velmora", "no such table: nosuch")
    return "the failing batch's line is in journalctl -u velmora"


def restart(unit, endpoint, client=None):
    """Kills the unit's main process outright, as a crash would end it, and waits for a new one
    that answers. Only the main process: signalling them all has systemd read the unit's cgroup
    first, which a container on a host of hybrid cgroups now and then fails with EIO."""
    before = main_pid(unit)
    kill = subprocess.run(["systemctl", "kill", "--kill-whom=main", "--signal=KILL", unit],
                          capture_output=True, text=True)
    if kill.returncode != 0:
        raise Finding(f"systemctl kill {unit}: {kill.stderr.strip()}")
    start = time.monotonic()
    after = 0
    while time.monotonic() - start < 20:
        after = main_pid(unit)
        if after not in (0, before):
            break
        time.sleep(0.2)
    else:
        raise Finding(f"no new main process within 20 s of SIGKILL (MainPID {after})")
    waited = answer_within(endpoint, 20 - (time.monotonic() - start), client)
    return (f"pid {before} killed, pid {after} answered {time.monotonic() - start:.1f} s later "
            f"(init {waited:.1f} s after it started)")


def check_service_restart():
    detail = restart("velmora", SERVICE)
    # The databases outlive the process: the state directory is kept.
    expect(SERVICE, "Connect~app", True)
    expect(SERVICE, "eQuery~SELECT count(*) FROM t~1~", [2])
    return detail + ", app.db kept its rows"


def check_gateway_answers():
    waited = answer_within(GATEWAY, 15, "listed")
    expect(GATEWAY, "Connect~app", True, "listed")
    expect(GATEWAY, "eQuery~SELECT 6*7~1~", [42], "listed")
    return f"a listed key's init answered after {waited:.1f} s, and its query reached the service"


def check_gateway_refuses():
    """Only CURVE with a listed key gets through; a refusal leaves the gateway serving."""
    problems = []
    for client in ("stranger", None):
        reply = request(GATEWAY, "init", timeout=3.0, client=client)
        if reply is not None:
            problems.append(f"{client or 'a plain client'} got {reply!r}")
    if problems:
        raise Finding("; ".join(problems))
    expect(GATEWAY, "init", "Velmora Running", "listed")
    stranger, _ = zmq.auth.load_certificate(f"{KEYS}/stranger.key")
    refused = journal_line("velmora-gateway", f'refused: key "{stranger.decode()}"')
    admitted = journal_line("velmora-gateway", " admitted: ")
    return (f"no reply within 3 s to an unlisted key nor to a plain client; journal: "
            f"{refused!r}, {admitted!r}")


def check_gateway_clients_live():
    """A client's certificate added to or removed from the directory counts without a restart."""
    pid = main_pid("velmora-gateway")
    listed = f"{CLIENTS}/stranger.key"
    shutil.copy(f"{KEYS}/stranger.key", listed)
    try:
        added = answer_within(GATEWAY, 15, "stranger")
    finally:
        os.remove(listed)
    removed = silent_within(GATEWAY, 15, "stranger")
    if main_pid("velmora-gateway") != pid:
        raise Finding(f"the gateway restarted (pid {pid}, now {main_pid('velmora-gateway')})")
    return (f"a key added to {CLIENTS} answered after {added:.1f} s, "
            f"unanswered {removed:.1f} s after its removal, same pid {pid}")


def check_gateway_restart():
    # systemd hands the secret key over again to the new process.
    return restart("velmora-gateway", GATEWAY, "listed")


def check_local_only():
    """The drop-in applies to the service. Whether systemd can enforce it depends on the host:
    its cgroup firewall needs the unified hierarchy, which a host of hybrid cgroups does not
    give a container."""
    properties = show("velmora", "IPAddressAllow", "IPAddressDeny")
    allow = set(properties["IPAddressAllow"].split())
    deny = set(properties["IPAddressDeny"].split())
    if not ({"127.0.0.0/8", "::1/128"} <= allow and {"0.0.0.0/0", "::/0"} <= deny):
        raise Finding(f"IPAddressAllow={properties['IPAddressAllow']} "
                      f"IPAddressDeny={properties['IPAddressDeny']}")
    unified = subprocess.run(["stat", "-f", "-c", "%T", "/sys/fs/cgroup"],
                             capture_output=True, text=True).stdout.strip() == "cgroup2fs"
    enforced = ("systemd here can enforce it" if unified else
                "not enforced here: no unified cgroup hierarchy in this container")
    return (f"IPAddressAllow={properties['IPAddressAllow']} "
            f"IPAddressDeny={properties['IPAddressDeny']}; {enforced}")


def node_unit(n):
    return f"velmora-node@{n}"


def node_status(n):
    """The cluster as node n's engine tells it: {id: {"endpoint", "leader"}} of the voters that
    serve, or None while it cannot say."""
    result = subprocess.run([NODE_PROGRAM, "status", "--raft", NODES[n]["raft"],
                             "--credentials", CLUSTER_CREDENTIALS], capture_output=True, text=True)
    if result.returncode != 0:
        return None
    # "node N  engine HOST:PORT  voter  serves ENDPOINT  leader|follower|unreachable  ..."
    members = {}
    for line in result.stdout.splitlines():
        words = line.split()
        if (len(words) >= 8 and words[0] == "node" and words[4] == "voter" and
                words[5] == "serves" and words[7] in ("leader", "follower")):
            members[int(words[1])] = {"endpoint": words[6], "leader": words[7] == "leader"}
    return members


def whole_cluster(n, seconds):
    """The cluster once node n sees all three nodes as voters that serve, one of them leading."""
    deadline = time.monotonic() + seconds
    members = None
    while time.monotonic() < deadline:
        members = node_status(n)
        if members and len(members) == 3 and sum(m["leader"] for m in members.values()) == 1:
            return members
        time.sleep(0.5)
    raise Finding(f"node {n} did not see 3 serving voters and a leader within {seconds} s: "
                  f"{members!r}")


def leader_of(members):
    return next(n for n, member in members.items() if member["leader"])


def children(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as listed:
            found += [int(child) for child in listed.read().split()]
    return found


NO_LEADER = "Error: the cluster has no leader"


def until_answered(endpoint, text, wanted, seconds):
    """Sends `text` until it gets `wanted`, for `seconds` at most, retrying only while the node
    says the cluster has no leader or gives no reply: any other answer is final."""
    deadline = time.monotonic() + seconds
    reply = None
    while time.monotonic() < deadline:
        reply = request(endpoint, text, timeout=5.0)
        if reply == wanted:
            return
        if reply is not None and not (isinstance(reply, str) and reply.startswith(NO_LEADER)):
            break
        time.sleep(0.2)
    raise Finding(f"{text!r} at {endpoint} replied {reply!r}, not {wanted!r}")


def until_count(endpoint, rows, seconds):
    """Reads the rows of table r through `endpoint` until there are `rows`, for `seconds` at
    most: a node that has just come back may answer 'no leader' for a moment, never fewer rows."""
    deadline = time.monotonic() + seconds
    reply = None
    while time.monotonic() < deadline:
        reply = request(endpoint, "eQuery~SELECT count(*) FROM r~1~", timeout=5.0)
        if reply == [rows]:
            return time.monotonic() - (deadline - seconds)
        if isinstance(reply, list):
            raise Finding(f"{endpoint} counts {reply!r} rows of the {rows} acknowledged")
        time.sleep(0.2)
    raise Finding(f"no count of the {rows} acknowledged rows through {endpoint} within "
                  f"{seconds} s (last reply {reply!r})")


def kill_node(n):
    """Kills node n's unit as a crash would: SIGKILL to its main process, whose engine ends with
    it. Only the main process, for the reason restart() gives; the engine's end is checked."""
    unit = node_unit(n)
    before = main_pid(unit)
    engines = children(before)
    kill = subprocess.run(["systemctl", "kill", "--kill-whom=main", "--signal=KILL", unit],
                          capture_output=True, text=True)
    if kill.returncode != 0:
        raise Finding(f"systemctl kill {unit}: {kill.stderr.strip()}")
    deadline = time.monotonic() + 10
    while not all(process_gone(pid) for pid in [before] + engines):
        if time.monotonic() > deadline:
            raise Finding(f"{unit}: of pid {before} and its engine {engines}, "
                          f"{[pid for pid in [before] + engines if not process_gone(pid)]} "
                          f"still run 10 s after SIGKILL")
        time.sleep(0.1)
    return before, engines


def back_again(n, before, seconds):
    """Seconds until node n's unit has a new main process whose engine answers status."""
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        after = main_pid(node_unit(n))
        if after not in (0, before) and node_status(n) is not None:
            return time.monotonic() - start, after
        time.sleep(0.3)
    raise Finding(f"{node_unit(n)} did not come back within {seconds} s of SIGKILL "
                  f"(MainPID {main_pid(node_unit(n))}, status {node_status(n)!r})")


def check_node_cluster():
    start = time.monotonic()
    members = whole_cluster(1, 90)
    details = []
    for n in NODES:
        if members[n]["endpoint"] != NODES[n]["endpoint"]:
            raise Finding(f"node {n} serves {members[n]['endpoint']}, not {NODES[n]['endpoint']}")
        waited = answer_within(NODES[n]["endpoint"], 15)
        details.append(f"{n} at {NODES[n]['endpoint']} ({waited:.1f} s)")
    return (f"3 voters serving, node {leader_of(members)} leading, "
            f"{time.monotonic() - start:.1f} s after the probe began; init answered by "
            + ", ".join(details))


def check_node_unprivileged():
    """Each node and its engine, a child that re-executes the node's program, run as the unit's
    own user without capabilities."""
    found = []
    for n in NODES:
        detail = check_unprivileged(node_unit(n))
        node = main_pid(node_unit(n))
        engines = children(node)
        if len(engines) != 1:
            raise Finding(f"{node_unit(n)} (pid {node}) has children {engines}, not one engine")
        node_status_fields = process_status(node)
        engine_status = process_status(engines[0])
        for field in ("Uid", "Gid", "CapEff", "CapPrm", "CapBnd", "NoNewPrivs", "Seccomp"):
            if engine_status[field] != node_status_fields[field]:
                raise Finding(f"{node_unit(n)}: its engine {engines[0]} has {field} "
                              f"{engine_status[field]}, the node {node_status_fields[field]}")
        if engine_status["Seccomp"] != "2":
            raise Finding(f"{node_unit(n)}: its engine runs without a system call filter "
                          f"(Seccomp {engine_status['Seccomp']})")
        found.append(f"{n}: {detail}, engine {engines[0]} alike, filtered")
    return "; ".join(found)


def check_node_state_directory():
    found = []
    for n in NODES:
        path = f"/var/lib/velmora-node-{n}"
        real = os.path.realpath(path)
        if real != f"/var/lib/private/velmora-node-{n}":
            raise Finding(f"{path} is {real}")
        uid = int(process_status(main_pid(node_unit(n)))["Uid"].split()[0])
        held = sorted(os.listdir(real))
        if os.stat(real).st_uid != uid or not {"metadata1", "metadata2"} & set(held):
            raise Finding(f"{real}: uid {os.stat(real).st_uid} (the node's {uid}), holds {held}")
        found.append(f"{real} ({len(held)} files)")
    return ", ".join(found)


def check_node_failover():
    """Rows written through a follower outlive the leader's unit killed; the unit comes back by
    its restart policy and takes part again: with yet another node killed, the cluster it makes
    with the one left still has every acknowledged row."""
    members = whole_cluster(1, 30)
    leader = leader_of(members)
    writer, reader = [n for n in NODES if n != leader]
    at = {n: NODES[n]["endpoint"] for n in NODES}
    expect(at[writer], "Connect~failover", True)
    expect(at[writer], "eQuery~CREATE TABLE r(k INTEGER)~~", True)
    for k in range(1, 21):
        expect(at[writer], f"eQuery~INSERT INTO r(k) VALUES(?)~~{k}", True)

    before, engines = kill_node(leader)
    read = until_count(at[reader], 20, 30)
    # Acknowledged by the two left.
    for k in range(21, 31):
        until_answered(at[writer], f"eQuery~INSERT INTO r(k) VALUES(?)~~{k}", True, 15)
    came_back, after = back_again(leader, before, 40)
    caught_up = until_count(at[leader], 30, 30)
    details = [f"node {leader} led; killed (pid {before}, engine {engines}), 20 rows read "
               f"through node {reader} {read:.1f} s on, 10 more written through node {writer}; "
               f"node {leader} back as pid {after} {came_back:.1f} s after the kill, its "
               f"count of 30 {caught_up:.1f} s later"]

    # Without one of the others, node `leader` is in every majority.
    second = writer
    second_before, _ = kill_node(second)
    read = until_count(at[leader], 30, 30)
    until_answered(at[leader], "eQuery~INSERT INTO r(k) VALUES(?)~~31", True, 15)
    came_back, _ = back_again(second, second_before, 40)
    details.append(f"node {second} killed: node {leader} read the 30 rows {read:.1f} s on and "
                   f"took a 31st; node {second} back {came_back:.1f} s after")
    return "; ".join(details)


def check_node_engines():
    """No node or engine ended by itself, as one that its sandbox refused a system call or a
    socket would: the node says so when it starts an engine again, systemd when a main process
    ends other than by the probe's SIGKILL."""
    problems = []
    for n in NODES:
        journal = subprocess.run(["journalctl", "-u", node_unit(n), "-o", "cat", "--no-pager"],
                                 capture_output=True, text=True).stdout
        # The probe's own kills are SIGKILLs of the main process.
        problems += [f"{node_unit(n)}: {line}" for line in journal.splitlines()
                     if "starting it again" in line or
                     ("Main process exited" in line and "status=9/KILL" not in line)]
    if problems:
        raise Finding("; ".join(problems))
    return "no engine restarted by its node, no node ended but by the probe's SIGKILL"


def check_node_bad_options():
    """An options file that repeats --data, which the unit gives, is a usage error: the instance
    fails once, with the node's reason in its journal, and is not started again."""
    unit = "velmora-node@bad"
    with open(f"{CONFIGURATION}/node-bad.conf", "w") as options:
        options.write('VELMORA_NODE_OPTIONS="--id 4 --raft 127.0.0.14:9001 '
                      '--listen tcp://127.0.0.14:4000 --peer tcp://127.0.0.14:4002 '
                      '--data /tmp/elsewhere"\n')
    subprocess.run(["systemctl", "start", unit], capture_output=True, text=True)
    deadline = time.monotonic() + 15
    while show(unit, "ActiveState")["ActiveState"] != "failed":
        if time.monotonic() > deadline:
            raise Finding(f"{unit} is {show(unit, 'ActiveState')['ActiveState']} 15 s on")
        time.sleep(0.2)
    line = journal_line(unit, "--data")
    # Past the unit's RestartSec, a restart would have been made.
    time.sleep(3)
    state = show(unit, "ActiveState", "NRestarts", "ExecMainStatus")
    if state["ActiveState"] != "failed" or state["NRestarts"] != "0" or \
            state["ExecMainStatus"] != "2":
        raise Finding(f"{unit}: {state}")
    return f"failed with status 2, not restarted 3 s on; journal: {line!r}"


def check_node_stranger():
    """A command without the cluster's credentials gets nothing from an engine, and the node's
    journal names where it came from."""
    result = subprocess.run([NODE_PROGRAM, "status", "--raft", NODES[2]["raft"],
                             "--insecure-plain-network"], capture_output=True, text=True)
    if result.returncode == 0:
        raise Finding(f"status in the clear was answered: {result.stdout.strip()!r}")
    line = journal_line(node_unit(2), "refused 127.0.0.1 at the engine's port")
    return f"status in the clear failed ({result.stderr.strip()!r}); journal: {line!r}"


NODE_CHECKS = [
    ("node cluster forms", check_node_cluster),
    ("node engines refuse a stranger", check_node_stranger),
    ("node unprivileged", check_node_unprivileged),
    ("node state directories", check_node_state_directory),
    ("node failover", check_node_failover),
    ("node engines ran through", check_node_engines),
    ("node bad options not restarted", check_node_bad_options),
]
SERVICE_CHECKS = [
    ("service answers", check_answers),
    ("service unprivileged", lambda: check_unprivileged("velmora")),
    ("service confined", check_confined),
    ("service state directory", check_state_directory),
    ("service journal", check_journal),
    ("service restarted", check_service_restart),
]
GATEWAY_CHECKS = [
    ("gateway answers a listed key", check_gateway_answers),
    ("gateway unprivileged", lambda: check_unprivileged("velmora-gateway")),
    ("gateway refuses other clients", check_gateway_refuses),
    ("gateway reads its clients live", check_gateway_clients_live),
    ("gateway restarted", check_gateway_restart),
    ("service local only", check_local_only),
]


def run(*command):
    """The command's run, its output kept; a failure to exit 0 is a finding."""
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise Finding(f"{' '.join(command)} exited with {result.returncode}: "
                      f"{(result.stdout + result.stderr).strip()}")
    return result


def unit_state(unit):
    state = show(unit, "LoadState", "ActiveState", "UnitFileState", "MainPID")
    return (f"{state['LoadState']}/{state['ActiveState']}/{state['UnitFileState'] or '-'}",
            int(state["MainPID"] or 0))


def enable_links(unit):
    """The links that enable `unit`, in /etc/systemd/system/*.wants and *.requires."""
    root = "/etc/systemd/system"
    return sorted(f"{root}/{directory}/{unit}" for directory in os.listdir(root)
                  if directory.endswith((".wants", ".requires"))
                  and os.path.islink(f"{root}/{directory}/{unit}"))


def process_gone(pid):
    return pid == 0 or not os.path.exists(f"/proc/{pid}")


def package_checks(deb, templates):
    """The package's life under systemd, step by step; each step starts where the last one left
    the system, so a failure can make the later ones fail too. A template unit (NAME@.service)
    is followed through its instance NAME@1.service, which is what systemd runs."""
    units = [unit.replace("@.service", "@1.service") for unit in templates]
    seen = {}

    def install():
        said = run("dpkg", "-i", deb).stdout
        advice = [line for line in said.splitlines() if "systemctl enable --now velmora" in line]
        if not advice:
            raise Finding(f"dpkg -i said nothing of how to start the service: {said.strip()!r}")
        problems = [f"{unit} is {state}" for unit in units
                    for state in [unit_state(unit)[0]] if state != "loaded/inactive/disabled"]
        if problems:
            raise Finding("; ".join(problems))
        presets = ", ".join(f"{unit} {show(unit, 'UnitFilePreset')['UnitFilePreset']}"
                            for unit in units)
        return (f"each of {', '.join(units)} loaded, inactive and disabled (preset: {presets}); "
                f"it said {advice[0]!r}")

    def start_as_advised():
        run("systemctl", "enable", "--now", "velmora")
        waited = answer_within(SERVICE, 15)
        links = enable_links("velmora.service")
        if not links:
            raise Finding("no enable link after systemctl enable")
        seen["pid"] = main_pid("velmora")
        return f"answered init {waited:.1f} s after systemctl enable --now velmora; {links[0]}"

    def start_node():
        """A one-node cluster, from the template's instance 1 and its options file."""
        node = node_unit(1) + ".service"
        os.makedirs(CONFIGURATION, exist_ok=True)
        make_cluster_credentials()
        write_node_options_file(1)
        run("systemctl", "enable", "--now", node)
        waited = answer_within(NODES[1]["endpoint"], 30)
        links = enable_links(node)
        if not links:
            raise Finding(f"no enable link after systemctl enable {node}")
        seen["node"] = main_pid(node)
        return f"{node} answered init {waited:.1f} s after systemctl enable --now; {links[0]}"

    def upgrade():
        run("dpkg", "-i", deb)
        after = main_pid("velmora")
        if after in (0, seen.get("pid")):
            raise Finding(f"velmora was not restarted: MainPID {seen.get('pid')}, then {after}")
        node = node_unit(1) + ".service"
        node_after = main_pid(node) if node in units else 0
        if node in units and node_after in (0, seen.get("node")):
            raise Finding(f"{node} was not restarted: MainPID {seen.get('node')}, "
                          f"then {node_after}")
        waited = answer_within(SERVICE, 15)
        stopped = [unit for unit in units if unit not in ("velmora.service", node)]
        started = [f"{unit} is {state}" for unit in stopped
                   for state in [unit_state(unit)[0]] if state != "loaded/inactive/disabled"]
        if started:
            raise Finding(f"units that did not run before the upgrade: {'; '.join(started)}")
        restarted = f", {node} too (pid {seen['node']}, then {node_after})" if node_after else ""
        return (f"velmora restarted (pid {seen['pid']}, then {after}), answered after "
                f"{waited:.1f} s{restarted}; {', '.join(stopped) or 'no other unit'}, which did "
                f"not run, stayed stopped")

    def remove():
        pid = main_pid("velmora")
        node = seen.get("node") and main_pid(node_unit(1))
        run("dpkg", "--remove", "velmora")
        problems = []
        for unit in units:
            state, main = unit_state(unit)
            if not state.startswith("not-found/inactive"):
                problems.append(f"{unit} is {state}")
            if main:
                problems.append(f"{unit} has a main process {main}")
        if not process_gone(pid):
            problems.append(f"the service's process {pid} runs on")
        if node and not process_gone(node):
            problems.append(f"the node's process {node} runs on")
        if os.path.exists("/usr/bin/velmora"):
            problems.append("/usr/bin/velmora is still there")
        if problems:
            raise Finding("; ".join(problems))
        silent = silent_within(SERVICE, 10)
        # As Debian's packages do, a removal keeps what the administrator enabled, for the purge.
        kept = [link for unit in units for link in enable_links(unit)]
        return (f"{', '.join(units)} not found and inactive, process {pid} gone, port 3000 silent "
                f"after {silent:.1f} s; enable links kept until the purge: {kept or 'none'}")

    def purge():
        run("dpkg", "--purge", "velmora")
        left = [link for unit in units for link in enable_links(unit)]
        # deb-systemd-helper's record of what the units enable, kept for the purge.
        state_files = [os.path.join(directory, name) for directory, _, names in
                       os.walk("/var/lib/systemd/deb-systemd-helper-enabled") for name in names
                       if any(name.startswith(unit) for unit in units + templates)]
        if left or state_files:
            raise Finding(f"left behind: {left + state_files}")
        return "no enable link and no deb-systemd-helper state of the units"

    node_steps = [("package's node unit runs an instance", start_node)] if any(
        unit.startswith("velmora-node@") for unit in units) else []
    return [
        ("package installs its units disabled and stopped", install),
        ("package's advice starts the service", start_as_advised),
    ] + node_steps + [
        ("package upgrade restarts what ran", upgrade),
        ("package removal stops the units", remove),
        ("package purge removes their enable links", purge),
    ]


def make_keys():
    os.makedirs(KEYS)
    for name in ("gateway", "listed", "stranger"):
        zmq.auth.create_certificates(KEYS, name)
    os.makedirs(CLIENTS, exist_ok=True)
    shutil.move(f"{KEYS}/gateway.key_secret", f"{CONFIGURATION}/gateway.key_secret")
    os.chmod(f"{CONFIGURATION}/gateway.key_secret", 0o600)
    shutil.move(f"{KEYS}/gateway.key", f"{CONFIGURATION}/gateway.key")
    shutil.copy(f"{KEYS}/listed.key", f"{CLIENTS}/listed.key")
    for public in (f"{CONFIGURATION}/gateway.key", f"{CLIENTS}/listed.key"):
        os.chmod(public, 0o644)


def make_cluster_credentials():
    """The cluster's credentials, as an administrator makes them on one host."""
    run(NODE_PROGRAM, "credentials", CLUSTER_CREDENTIALS)


def write_node_options_file(n):
    """The options file of node n's unit instance, as an administrator writes it: node 1 makes
    the cluster, the others join it."""
    node = NODES[n]
    join = "" if n == 1 else f" --join {NODES[1]['raft']}"
    with open(f"{CONFIGURATION}/node-{n}.conf", "w") as options:
        options.write(f'VELMORA_NODE_OPTIONS="--id {n} --raft {node["raft"]} '
                      f'--listen {node["endpoint"]} --peer {node["peer"]}{join}"\n')
    os.chmod(f"{CONFIGURATION}/node-{n}.conf", 0o644)


def write_node_options():
    make_cluster_credentials()
    for n in NODES:
        write_node_options_file(n)


def check(findings_file, checks):
    with open(findings_file, "w", buffering=1) as findings:
        for name, run in checks:
            try:
                findings.write(f"PASS {name}: {run()}\n")
            except Finding as failure:
                findings.write(f"FAIL {name}: {failure}\n")
            except Exception:  # a broken check must not hide the others' findings
                detail = traceback.format_exc().strip().replace("\n", " | ")
                findings.write(f"FAIL {name}: {detail}\n")
        findings.write("DONE\n")


if __name__ == "__main__":
    if sys.argv[1:2] == ["keys"]:
        make_keys()
    elif sys.argv[1:2] == ["nodes"]:
        write_node_options()
    elif sys.argv[1:2] == ["check"] and len(sys.argv) > 2:
        units = sys.argv[3:]
        check(sys.argv[2],
              SERVICE_CHECKS + (GATEWAY_CHECKS if "velmora-gateway.service" in units else []) +
              (NODE_CHECKS if "velmora-node@1.service" in units else []))
    elif sys.argv[1:2] == ["package"] and len(sys.argv) > 4:
        check(sys.argv[2], package_checks(sys.argv[3], sys.argv[4:]))
    else:
        sys.exit("usage: probe.py keys | probe.py nodes | probe.py check FINDINGS UNIT... | "
                 "probe.py package FINDINGS DEB UNIT...")
