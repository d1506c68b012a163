#!/usr/bin/python3
"""Runs inside the container that deploy/check-live boots.

`probe.py keys` runs before the boot: it makes the gateway's key pair under /etc/velmora as an
administrator would, lists one client's key there, and keeps that client's and an unlisted one's
secret certificates for the probe, all with pyzmq, so that the gateway reads certificates that
another implementation wrote.

`probe.py check FINDINGS UNIT...` runs as a oneshot unit once the units under test have started.
It checks what the units give the programs, from the outside as a client and an administrator
see it.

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


def package_checks(deb, units):
    """The package's life under systemd, step by step; each step starts where the last one left
    the system, so a failure can make the later ones fail too."""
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

    def upgrade():
        run("dpkg", "-i", deb)
        after = main_pid("velmora")
        if after in (0, seen.get("pid")):
            raise Finding(f"velmora was not restarted: MainPID {seen.get('pid')}, then {after}")
        waited = answer_within(SERVICE, 15)
        stopped = [unit for unit in units if unit != "velmora.service"]
        started = [f"{unit} is {state}" for unit in stopped
                   for state in [unit_state(unit)[0]] if state != "loaded/inactive/disabled"]
        if started:
            raise Finding(f"units that did not run before the upgrade: {'; '.join(started)}")
        return (f"velmora restarted (pid {seen['pid']}, then {after}), answered after "
                f"{waited:.1f} s; {', '.join(stopped) or 'no other unit'}, which did not run, "
                f"stayed stopped")

    def remove():
        pid = main_pid("velmora")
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
        if os.path.exists("/usr/bin/velmora"):
            problems.append("/usr/bin/velmora is still there")
        if problems:
            raise Finding("; ".join(problems))
        silent = silent_within(SERVICE, 10)
        # As Debian's packages do, a removal keeps what the administrator enabled, for the purge.
        kept = enable_links("velmora.service")
        return (f"{', '.join(units)} not found and inactive, process {pid} gone, port 3000 silent "
                f"after {silent:.1f} s; enable links kept until the purge: {kept or 'none'}")

    def purge():
        run("dpkg", "--purge", "velmora")
        left = [link for unit in units for link in enable_links(unit)]
        # deb-systemd-helper's record of what the units enable, kept for the purge.
        state_files = [os.path.join(directory, name) for directory, _, names in
                       os.walk("/var/lib/systemd/deb-systemd-helper-enabled") for name in names
                       if any(name.startswith(unit) for unit in units)]
        if left or state_files:
            raise Finding(f"left behind: {left + state_files}")
        return "no enable link and no deb-systemd-helper state of the units"

    return [
        ("package installs its units disabled and stopped", install),
        ("package's advice starts the service", start_as_advised),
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
    elif sys.argv[1:2] == ["check"] and len(sys.argv) > 2:
        units = sys.argv[3:]
        check(sys.argv[2],
              SERVICE_CHECKS + (GATEWAY_CHECKS if "velmora-gateway.service" in units else []))
    elif sys.argv[1:2] == ["package"] and len(sys.argv) > 4:
        check(sys.argv[2], package_checks(sys.argv[3], sys.argv[4:]))
    else:
        sys.exit("usage: probe.py keys | probe.py check FINDINGS UNIT... | "
                 "probe.py package FINDINGS DEB UNIT...")
