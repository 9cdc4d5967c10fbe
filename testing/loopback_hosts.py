#!/usr/bin/env python3
"""Every service host of a Meshload engine, on loopback.

    loopback_hosts.py FILES_DIR [KEY=JSON ...]

merges testing/loopback_hosts.json into FILES_DIR/hp.conf (the folder is
made) before an engine starts there, then sets each "fs/KEY" given on the
command line to its JSON value (a bare word that is not JSON is a string).
Keys that the file already has stay, so a caller's own fakes win;
"fs/update_time" becomes 1 where it is 0 or missing, because while it is 0
the engine's built-in defaults put the deployment's NAT-detection hosts back.

From Python: hosts() gives the list, merged(conf) a configuration with the
hosts filled in, write(files_dir, fs=None) the file. The C++ tests read the
same list (tests/meshload/support/loopback_hosts.h), and so does CMake
(lirra_loopback_hp_conf), so that a new host key is added in one place.
"""

import copy
import json
import os
import sys

LIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "loopback_hosts.json")


def hosts():
    """The list: {"fs": {...}, "live": {...}} without its comment."""
    with open(LIST, encoding="utf-8") as f:
        data = json.load(f)
    data.pop("//", None)
    return data


def _fill(into, defaults):
    for key, value in defaults.items():
        if isinstance(value, dict):
            if not isinstance(into.get(key), dict):
                into[key] = {}
            _fill(into[key], value)
        elif key not in into:
            into[key] = copy.deepcopy(value)


def merged(conf=None):
    """conf (an hp.conf's object, or None) with every host it lacks set to
    its loopback place and a configuration age."""
    conf = copy.deepcopy(conf) if isinstance(conf, dict) else {}
    _fill(conf, hosts())
    if not conf["fs"].get("update_time"):
        conf["fs"]["update_time"] = 1
    return conf


def write(files_dir, fs=None):
    """Writes files_dir/hp.conf: what it holds, then fs's keys over it, then
    every host still missing. Returns the configuration written."""
    os.makedirs(files_dir, exist_ok=True)
    path = os.path.join(files_dir, "hp.conf")
    conf = {}
    try:
        with open(path, encoding="utf-8") as f:
            conf = json.load(f)
    except FileNotFoundError:
        conf = {}
    if not isinstance(conf, dict):
        conf = {}
    if fs:
        if not isinstance(conf.get("fs"), dict):
            conf["fs"] = {}
        conf["fs"].update(fs)
    conf = merged(conf)
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(conf, f)
    os.replace(path + ".tmp", path)
    return conf


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        sys.stderr.write(__doc__)
        return 2
    fs = {}
    for item in argv[2:]:
        key, sep, text = item.partition("=")
        if not sep or not key:
            sys.stderr.write("loopback_hosts.py: not KEY=VALUE: %s\n" % item)
            return 2
        try:
            fs[key] = json.loads(text)
        except ValueError:
            fs[key] = text
    write(argv[1], fs)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
