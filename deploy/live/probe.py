#!/usr/bin/python3
"""Runs as a oneshot unit inside the container that deploy/check-live boots, once the units under
test have started. It checks what the units give the programs, from the outside as a client and
an administrator see it, and writes one line per finding to the file named by its argument:
"PASS name: detail" or "FAIL name: detail", then "DONE" once every check has run. A check that
raises is a FAIL of its own; the host reads nothing into a file without "DONE"."""

import json
import os
import subprocess
import sys
import time
import traceback

import zmq

SERVICE = "tcp://127.0.0.1:3000"
STATE_DIRECTORY = "/var/lib/velmora"
# Where systemd allocates the users of DynamicUser=yes units.
DYNAMIC_UIDS = range(61184, 65519 + 1)


class Finding(Exception):
    """A check's failure, with the detail that tells what was seen."""


def request(endpoint, text, timeout=5.0):
    """The reply to one request, decoded, or None when none came within timeout seconds."""
    socket = zmq.Context.instance().socket(zmq.REQ)
    socket.linger = 0
    socket.rcvtimeo = int(timeout * 1000)
    try:
        socket.connect(endpoint)
        socket.send_string(text)
        return json.loads(socket.recv_string())
    except zmq.Again:
        return None
    finally:
        socket.close()


def expect(endpoint, text, wanted):
    reply = request(endpoint, text)
    if reply != wanted:
        raise Finding(f"{text!r} replied {reply!r}, not {wanted!r}")


def answer_within(endpoint, seconds):
    """Seconds until the endpoint answered init, retried with a fresh socket each time."""
    start = time.monotonic()
    while True:
        reply = request(endpoint, "init", timeout=1.0)
        if reply == "Velmora Running":
            return time.monotonic() - start
        if time.monotonic() - start > seconds:
            raise Finding(f"init at {endpoint}: no 'Velmora Running' within {seconds:.0f} s "
                          f"(last reply {reply!r})")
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
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        journal = subprocess.run(["journalctl", "-u", "velmora", "-o", "cat", "--no-pager"],
                                 capture_output=True, text=True).stdout
        if "no such table: nosuch" in journal.splitlines():
            return "the failing batch's line is in journalctl -u velmora"
        time.sleep(0.2)
    raise Finding("'no such table: nosuch' is not in journalctl -u velmora after 10 s")


def check_restart():
    before = main_pid("velmora")
    subprocess.run(["systemctl", "kill", "-s", "KILL", "velmora"], check=True)
    start = time.monotonic()
    after = 0
    while time.monotonic() - start < 20:
        after = main_pid("velmora")
        if after not in (0, before):
            break
        time.sleep(0.2)
    else:
        raise Finding(f"no new main process within 20 s of SIGKILL (MainPID {after})")
    waited = answer_within(SERVICE, 20 - (time.monotonic() - start))
    # The databases outlive the process: the state directory is kept.
    expect(SERVICE, "Connect~app", True)
    expect(SERVICE, "eQuery~SELECT count(*) FROM t~1~", [2])
    return (f"pid {before} killed, pid {after} answered {time.monotonic() - start:.1f} s later "
            f"(init {waited:.1f} s after it started), app.db kept its rows")


CHECKS = [
    ("service answers", check_answers),
    ("service unprivileged", lambda: check_unprivileged("velmora")),
    ("service confined", check_confined),
    ("service state directory", check_state_directory),
    ("service journal", check_journal),
    ("service restarted", check_restart),
]


def main():
    with open(sys.argv[1], "w", buffering=1) as findings:
        for name, check in CHECKS:
            try:
                findings.write(f"PASS {name}: {check()}\n")
            except Finding as failure:
                findings.write(f"FAIL {name}: {failure}\n")
            except Exception:  # a broken check must not hide the others' findings
                detail = traceback.format_exc().strip().replace("\n", " | ")
                findings.write(f"FAIL {name}: {detail}\n")
        findings.write("DONE\n")


if __name__ == "__main__":
    main()
