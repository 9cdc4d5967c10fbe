#!/usr/bin/env python3
"""Checks that no engine of a test, benchmark or the demo can ask a
deployment host.

1. Every service host key that Meshload reads ("fs/..._server",
   "..._server_host", the NAT-detection address and port, and the host keys
   of its built-in configuration texts) is in testing/loopback_hosts.json.
2. Every file under tests/, bench/, testing/ and tools/ that starts an
   engine (ZO2D_init*, the host's native channels, or one of the engine
   programs of the benchmarks) also writes the engine's hosts through the shared helper
   (writeLoopbackHosts or capitest::startOn in C++, loopback_hosts in Python
   and shell, lirra_loopback_hp_conf in CMake).

Prints each finding with its file and exits 1 when there is any.
"""

import json
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Keys that look like a host's name but are not one.
NOT_HOSTS = {
    "tracker_server": "a switch (0 or 1): whether the tracker is asked at all",
}

KEY_IN_PATH = re.compile(r'"fs/([a-z0-9_]*(?:server|server_host|stun_ip|stun_port))"')
KEY_IN_TEXT = re.compile(r'"([a-z0-9_]+(?:server|server_host|stun_ip|stun_port))"\s*:')

# An engine starts: through the C API, through the host's download bridge
# (its native channels), in LirraMusic itself, or as one of the engine
# programs that drivers run.
STARTS = re.compile(r"\bZO2D_init\d?\s*\(|\bregisterNativeChannels\s*\(|host/LirraMusic\b|"
                    r"TARGET_FILE:LirraMusic\b")
PROGRAMS = re.compile(r"\bvod_bench_engine\b|\bswarm_engine\b")
# Programs that start an engine in the folder they are given: whoever runs
# them writes that folder's hp.conf (and is checked for it).
ENGINE_PROGRAMS = {
    "bench/swarm/swarm_engine.cpp": "bench/swarm/swarm.py",
    "bench/vod_bench_engine.c": "bench/vod_bench.py",
    "tests/meshload/capi/consumer/consumer.c": "tests/meshload/capi/install_check.cmake",
}
# The demo catalogue (testing/demo/demo_catalogue.py) writes its engine's
# hp.conf through the list too.
HELPER = re.compile(r"\bwriteLoopbackHosts\b|\bstartOn\s*\(|\bloopback_hosts\b|"
                    r"\blirra_loopback_hp_conf\b|\bdemo_catalogue\b")


def tracked(*patterns):
    out = subprocess.run(["git", "-C", ROOT, "ls-files", "--"] + list(patterns),
                         check=True, capture_output=True, text=True).stdout
    return [p for p in out.splitlines() if os.path.isfile(os.path.join(ROOT, p))]


def code_lines(path):
    """The file's lines without whole-line comments."""
    with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
        for n, line in enumerate(f, 1):
            s = line.strip()
            if s.startswith(("//", "#", "*", "/*")) and not s.startswith(("#include", "#!")):
                continue
            yield n, line


def flat_keys(obj, into):
    for key, value in obj.items():
        if isinstance(value, dict):
            flat_keys(value, into)
        else:
            into.add(key)
    return into


def main():
    problems = []
    with open(os.path.join(ROOT, "testing", "loopback_hosts.json"), encoding="utf-8") as f:
        listed = json.load(f)
    listed.pop("//", None)
    names = flat_keys(listed, set())

    read = {}
    for path in tracked("meshload/*.cpp", "meshload/*.h"):
        for n, line in code_lines(path):
            for pattern in (KEY_IN_PATH, KEY_IN_TEXT):
                for key in pattern.findall(line):
                    read.setdefault(key, "%s:%d" % (path, n))
    for key, where in sorted(read.items()):
        if key not in names and key not in NOT_HOSTS:
            problems.append("%s: the engine reads the host key \"%s\", which "
                            "testing/loopback_hosts.json does not name" % (where, key))
    if not read:
        problems.append("no host key found in meshload/: the check's patterns are out of date")

    for path in tracked("tests/*", "bench/*", "testing/*", "tools/*"):
        if path == "tools/check-loopback-hosts.py" or not path.endswith(
                (".cpp", ".h", ".c", ".py", ".sh", ".cmake", "CMakeLists.txt")):
            continue
        if path in ENGINE_PROGRAMS:
            continue
        script = path.endswith((".py", ".sh"))
        starts, helper = None, False
        for n, line in code_lines(path):
            if starts is None and (STARTS.search(line) or (script and PROGRAMS.search(line))):
                starts = n
            if HELPER.search(line):
                helper = True
        if starts is not None and not helper:
            problems.append("%s:%d: starts an engine without the shared loopback hosts "
                            "(testing/loopback_hosts.py, loopback_hosts.h)" % (path, starts))

    for program, driver in ENGINE_PROGRAMS.items():
        if not os.path.isfile(os.path.join(ROOT, program)):
            problems.append("%s: listed as an engine program but gone" % program)
            continue
        if not any(HELPER.search(line) for _, line in code_lines(driver)):
            problems.append("%s: runs %s without the shared loopback hosts" % (driver, program))

    for p in problems:
        print("check-loopback-hosts: " + p, file=sys.stderr)
    if problems:
        return 1
    print("check-loopback-hosts: %d host keys listed, every engine start names them" % len(read))
    return 0


if __name__ == "__main__":
    sys.exit(main())
