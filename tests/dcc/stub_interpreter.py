#!/usr/bin/env python3
"""Stands in for mayapy, hython and c4dpy: runs the script given as the first argument under plain python3 with the
stub DCC modules of stub_dcc/ importable. The stubs read the "scene" (a JSON file saying what the DCC would answer)
and refuse calls made with other arguments than the real DCC needs."""
import os
import runpy
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "stub_dcc"))
script = sys.argv[1]
sys.argv = sys.argv[1:]
runpy.run_path(script, run_name="__main__")
