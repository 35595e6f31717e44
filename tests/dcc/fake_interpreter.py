#!/usr/bin/env python3
"""Stands in for a DCC's command-line interpreter (mayapy, hython, c4dpy, blender, 3dsmaxbatch, the asset-listing
tool) in the scene enumeration tests.

It first checks how it was started: the argv order of the DCC its script names, the script in a private folder
with exactly the text the client carries, the scene an absolute regular file, standard input /dev/null, no
descriptor beyond 0-2, its own process group. A failed check is printed as a record whose path starts with
"CHECK-FAILED", so the test shows it. Then it does what the scene file (JSON) asks:
  {"mode": "print", "out": "<text>", "exit": 0}        print out, exit
  {"mode": "crash", "out": "<text>"}                    print out, die by SIGABRT
  {"mode": "hang", "out": "...", "grandchild_pid_file": "...", "ignore_term": true}
  {"mode": "flood"}                                     print without end
  {"mode": "leave_child", "out": "...", "grandchild_pid_file": "..."}   exit, a child keeps stdout open
  {"mode": "scatter", "out": "...", "count": 10, "pid_file": "...", "then": "hang" | "exit"}
      starts `count` children that each leave the session (setsid) with a child of their own, half of them leaving
      that child an orphan; all ignore SIGTERM and write "pid starttime" lines to pid_file; once all are written,
      prints out and hangs or exits 0
"out" is written as Latin-1, so any byte can be asked for.
"""
import json
import os
import signal
import stat
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "src", "dcc", "enum_scripts")
problems = []


def check(condition, what):
    if not condition:
        problems.append(what)


def check_script(path, expected_name):
    check(os.path.isabs(path), "script path not absolute: %r" % path)
    check(os.path.basename(path) == expected_name, "script %r is not %s" % (path, expected_name))
    folder = os.path.dirname(path)
    st = os.lstat(folder)
    check(stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o700, "script folder not a 0700 folder")
    check(st.st_uid == os.geteuid(), "script folder not ours")
    check(os.path.basename(folder) != "" and folder != os.path.dirname(folder), "script folder is a root")
    fst = os.lstat(path)
    check(stat.S_ISREG(fst.st_mode), "script is not a regular file")
    check(stat.S_IMODE(fst.st_mode) & 0o077 == 0, "script readable by others")
    with open(path, "rb") as handle:
        carried = handle.read()
    with open(os.path.join(SCRIPTS, expected_name), "rb") as handle:
        check(carried == handle.read(), "script text differs from src/dcc/enum_scripts/" + expected_name)


def check_process():
    st = os.fstat(0)
    null = os.stat("/dev/null")
    check(stat.S_ISCHR(st.st_mode) and st.st_rdev == null.st_rdev, "stdin is not /dev/null")
    check(os.read(0, 1) == b"", "stdin gave data")
    for name in os.listdir("/proc/self/fd"):
        fd = int(name)
        if fd <= 2:
            continue
        try:
            target = os.readlink("/proc/self/fd/%d" % fd)
        except OSError:
            continue  # the descriptor that listed the folder, closed since
        check(False, "descriptor %d inherited (%s)" % (fd, target))
    check(os.getpgrp() == os.getpid(), "not the leader of its own process group")
    for fd in (1, 2):
        check(stat.S_ISFIFO(os.fstat(fd).st_mode), "descriptor %d is not a pipe" % fd)


args = sys.argv[1:]
scene = None
script_path = None
if len(args) == 2 and args[0] == "list":
    scene = args[1]
elif len(args) == 3 and args[0] == "-sceneFile":
    scene, script_path = args[1], args[2]
    check_script(script_path, "vlx_max_enum.ms")
elif len(args) == 4 and args[0] == "-b" and args[2] == "-P":
    scene, script_path = args[1], args[3]
    check_script(script_path, "vlx_blender_enum.py")
elif len(args) == 3 and args[1] == "--":
    scene, script_path = args[2], args[0]
    check_script(script_path, "vlx_c4d_enum.py")
elif len(args) == 2:
    scene, script_path = args[1], args[0]
    check_script(script_path, os.path.basename(args[0]) if os.path.basename(args[0]) in (
        "vlx_maya_enum.py", "vlx_houdini_enum.py") else "vlx_maya_enum.py")
else:
    sys.stderr.write("unexpected arguments %r\n" % (args,))
    sys.exit(64)

check(os.path.isabs(scene) and os.path.isfile(scene), "scene is not an absolute regular file: %r" % scene)
check_process()
if problems:
    for problem in problems:
        print(json.dumps({"path": "CHECK-FAILED: " + problem, "type": "bitmap"}))
    sys.exit(0)

with open(scene, "rb") as handle:
    try:
        order = json.loads(handle.read().decode("utf-8"))
    except ValueError:
        order = {"mode": "print", "out": ""}
out = order.get("out", "").encode("latin-1")
mode = order.get("mode", "print")
sys.stderr.write("fake interpreter: mode %s\n" % mode)


def write_out():
    os.write(1, out)


def start_grandchild():
    # A process of the same group that keeps standard output open and outlives us unless someone ends the group.
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"], stdin=subprocess.DEVNULL)
    with open(order["grandchild_pid_file"], "w") as handle:
        handle.write(str(child.pid))


def start_time():
    with open("/proc/self/stat") as handle:
        return handle.read().rsplit(")", 1)[1].split()[19]


def scatter(count, pid_file):
    # Each process of the tree notes itself with one write of its own: O_APPEND keeps the lines whole.
    def note():
        fd = os.open(pid_file, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        os.write(fd, ("%d %s\n" % (os.getpid(), start_time())).encode())
        os.close(fd)

    for i in range(count):
        if os.fork() == 0:
            os.setsid()
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            # Two minutes, then gone by themselves: a client that lets them outlive the run leaves nothing for good.
            if os.fork() == 0:
                note()
                time.sleep(120)
                os._exit(0)
            note()
            if i % 2 == 0:
                os._exit(0)
            time.sleep(120)
            os._exit(0)
    # Ours are the only lines: half the children are gone by now, so they are counted, not waited for.
    for _ in range(3000):
        try:
            with open(pid_file) as handle:
                if len(handle.read().splitlines()) >= 2 * count:
                    return
        except FileNotFoundError:
            pass
        time.sleep(0.01)


if order.get("report_script_dir") and script_path:
    print(json.dumps({"path": os.path.dirname(script_path), "type": "script_dir"}))

if mode == "print":
    write_out()
    sys.exit(order.get("exit", 0))
elif mode == "crash":
    write_out()
    os.abort()
elif mode == "hang":
    if order.get("ignore_term"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    write_out()
    if "grandchild_pid_file" in order:
        start_grandchild()
    while True:
        time.sleep(60)
elif mode == "flood":
    line = b'{"path": "/flood/texture.png", "type": "bitmap"}\n' * 1024
    while True:
        os.write(1, line)
elif mode == "scatter":
    scatter(order.get("count", 10), order["pid_file"])
    write_out()
    if order.get("then") == "exit":
        sys.exit(0)
    while True:
        time.sleep(60)
elif mode == "leave_child":
    write_out()
    start_grandchild()
    sys.exit(0)
