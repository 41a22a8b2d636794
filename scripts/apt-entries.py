#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
# Prints this machine's enabled apt entries, one-line or deb822 form, as
# "TYPE URI SUITE COMPONENTS..." lines (TYPE: deb or deb-src), in the order
# apt reads them.
import glob
import re

files = glob.glob("/etc/apt/sources.list") + sorted(glob.glob("/etc/apt/sources.list.d/*.list"))
for f in files:
    for line in open(f):
        words = re.sub(r"\[[^]]*\]", "", line.split("#")[0]).split()
        if len(words) >= 3 and words[0] in ("deb", "deb-src"):
            print(" ".join(words))
for f in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    for stanza in re.split(r"\n\s*\n", open(f).read()):
        fields = {}
        for line in stanza.splitlines():
            if line.startswith("#") or ":" not in line:
                continue
            key, value = line.split(":", 1)
            fields[key.strip().lower()] = value.split()
        if fields.get("enabled", ["yes"])[0] == "no":
            continue
        for kind in fields.get("types", []):
            for uri in fields.get("uris", []):
                for suite in fields.get("suites", []):
                    print(" ".join([kind, uri, suite] + fields.get("components", ["main"])))
