#!/usr/bin/python3
"""Checks a tune file in the XML form with Python's own XML parser.

Usage: check_tune_xml.py FILE

Checks the declaration, the "Project" root and its attributes, the order of
elements and attributes, the four-space indentation, the number forms
("fixed 2" as %.2f, "general 6" as %g, the product in lower-case hexadecimal)
and that every "count" matches its children. Prints "ok" and a summary line
of values read, or the problems found; the exit code is 0 only for "ok".
"""

import re
import sys
import xml.etree.ElementTree as ET

from tune_check import finish, problem, problems, run


def attrs(element, names, where):
    got = list(element.attrib.keys())
    if got != names:
        problem(f"{where}: attributes {got}, expected {names}")


def integer(value, where):
    if not re.fullmatch(r"-?(0|[1-9][0-9]*)", value):
        problem(f"{where}: {value!r} is not an integer")


def fixed2(value, where):
    if not re.fullmatch(r"-?[0-9]+\.[0-9]{2}", value) or "%.2f" % float(value) != value:
        problem(f"{where}: {value!r} is not in the fixed 2 form")


def general6(value, where):
    try:
        if "%g" % float(value) != value:
            problem(f"{where}: {value!r} is not written as %g gives {'%g' % float(value)!r}")
    except ValueError:
        problem(f"{where}: {value!r} is not a number")


def flag(value, where):
    if value not in ("0", "1"):
        problem(f"{where}: {value!r} is not a flag")


def check_upmix_and_time_align(parent, where):
    upmix = parent.find("upmix")
    attrs(upmix, ["enabled", "algorithm", "lmsrate", "adprate", "adpgamma"], f"{where}/upmix")
    flag(upmix.get("enabled", ""), f"{where}/upmix@enabled")
    integer(upmix.get("algorithm", ""), f"{where}/upmix@algorithm")
    for name in ("lmsrate", "adprate", "adpgamma"):
        general6(upmix.get(name, ""), f"{where}/upmix@{name}")
    ta = parent.find("timealign")
    attrs(ta, ["units", "distanceclosest", "distancefurthest"], f"{where}/timealign")
    integer(ta.get("units", ""), f"{where}/timealign@units")
    for name in ("distanceclosest", "distancefurthest"):
        fixed2(ta.get(name, ""), f"{where}/timealign@{name}")


def children(element, where, order):
    """The children's tags must follow the pattern given as a regex over
    space-separated tag names."""
    tags = " ".join(child.tag for child in element)
    if not re.fullmatch(order, tags):
        problem(f"{where}: children '{tags}' do not follow '{order}'")


def check_points(eq, where):
    tag = eq.tag
    attrs(eq, ["count"], where)
    item = "point" if tag == "eq" else "volpoint"
    children(eq, where, f"({item}( {item})*)?")
    if eq.get("count") != str(len(eq)):
        problem(f"{where}: count {eq.get('count')} for {len(eq)} points")
    for k, point in enumerate(eq):
        here = f"{where}/{item}[{k}]"
        if item == "point":
            attrs(point, ["type", "freq", "mag", "qleft", "qright"], here)
            if point.get("type") != "peaking":
                problem(f"{here}: type {point.get('type')!r}")
            for name in ("freq", "mag", "qleft", "qright"):
                fixed2(point.get(name, ""), f"{here}@{name}")
        else:
            attrs(point, ["notch", "mag"], here)
            integer(point.get("notch", ""), f"{here}@notch")
            general6(point.get("mag", ""), f"{here}@mag")


def check_speaker(speaker, where):
    attrs(speaker, ["id", "gain", "invertPhase", "xoverlink", "eqlink", "passthrough", "mute", "testtone",
                    "timealign", "timealign_ind", "limit"], where)
    for name in ("gain", "timealign", "limit"):
        fixed2(speaker.get(name, ""), f"{where}@{name}")
    for name in ("invertPhase", "xoverlink", "eqlink", "passthrough", "mute", "timealign_ind"):
        flag(speaker.get(name, ""), f"{where}@{name}")
    integer(speaker.get("testtone", ""), f"{where}@testtone")
    children(speaker, where, "eq filter")
    if len(speaker) == 2:
        check_points(speaker[0], f"{where}/eq")
        filt = speaker[1]
        attrs(filt, ["type", "model"], f"{where}/filter")
        children(filt, f"{where}/filter", "param param")
        for param, name in zip(filt, ("LoP", "HiP")):
            attrs(param, ["name", "value", "slope"], f"{where}/filter/param")
            if param.get("name") != name:
                problem(f"{where}/filter: param {param.get('name')!r} where {name!r} belongs")
            integer(param.get("value", ""), f"{where}/filter/{name}@value")
            integer(param.get("slope", ""), f"{where}/filter/{name}@slope")


def check_indentation(text):
    lines = text.split("\n")
    if lines[0] != '<?xml version="1.0" encoding="UTF-8"?>':
        problem(f"declaration {lines[0]!r}")
    depth = 0
    for number, line in enumerate(lines[1:], start=2):
        if not line:
            continue
        stripped = line.lstrip(" ")
        if "\t" in line[: len(line) - len(stripped)]:
            problem(f"line {number}: tab in the indentation")
        closing = stripped.startswith("</")
        if closing:
            depth -= 1
        if len(line) - len(stripped) != 4 * depth:
            problem(f"line {number}: indented {len(line) - len(stripped)}, expected {4 * depth}")
        if not closing and not stripped.endswith("/>"):
            depth += 1


def main():
    path = sys.argv[1]
    with open(path, encoding="utf-8") as f:
        text = f.read()
    check_indentation(text)
    root = ET.parse(path).getroot()

    if root.tag != "Project":
        problem(f"root {root.tag!r}")
    attrs(root, ["version", "product", "name", "dspserial", "profile"], "Project")
    integer(root.get("version", ""), "Project@version")
    integer(root.get("profile", ""), "Project@profile")
    if not re.fullmatch(r"0|[1-9a-f][0-9a-f]{0,3}", root.get("product", "")):
        problem(f"Project@product {root.get('product')!r} is not lower-case hex without leading zeros")
    # Files of version 208 and older also carry the current profile's upmix
    # and time alignment directly under "Project", where their readers look.
    old_placement = re.fullmatch(r"-?[0-9]+", root.get("version", "")) and int(root.get("version")) <= 208
    children(root, "Project",
             "outputs inputs( profile)+" + (" upmix timealign" if old_placement else "") + " options")

    outputs = root.find("outputs")
    attrs(outputs, ["count", "dspserial"], "outputs")
    if outputs.get("dspserial") != root.get("dspserial"):
        problem(f"outputs: dspserial {outputs.get('dspserial')!r}, Project has {root.get('dspserial')!r}")
    children(outputs, "outputs", "(map( map)*)?( ?enable)*")
    maps = outputs.findall("map")
    if outputs.get("count") != str(len(maps)):
        problem(f"outputs: count {outputs.get('count')} for {len(maps)} maps")
    for m in maps:
        attrs(m, ["speaker", "channel"], "outputs/map")
        integer(m.get("channel", ""), "outputs/map@channel")
    for e in outputs.findall("enable"):
        attrs(e, ["speaker", "value"], "outputs/enable")
        if e.get("value") != "1":
            problem(f"outputs/enable: value {e.get('value')!r}")

    inputs = root.find("inputs")
    attrs(inputs, [], "inputs")
    for p, profile in enumerate(inputs):
        where = f"inputs/profile[{p}]"
        if profile.tag != "profile" or profile.get("id") != str(p):
            problem(f"{where}: {profile.tag} id {profile.get('id')}")
        attrs(profile, ["id"], where)
        children(profile, where, " ".join(["map"] * 64 + ["gain"] * 64))
        for k, m in enumerate(profile.findall("map")):
            attrs(m, ["output", "input"], f"{where}/map")
            if m.get("output") != str(k) or not re.fullmatch(r"0|[1-9][0-9]*", m.get("input", "")):
                problem(f"{where}/map[{k}]: {m.attrib}")
            elif int(m.get("input")) >= 2 ** 64:
                problem(f"{where}/map[{k}]: mask beyond 64 bits")
        for k, g in enumerate(profile.findall("gain")):
            attrs(g, ["input", "value"], f"{where}/gain")
            if g.get("input") != str(k + 1):
                problem(f"{where}/gain[{k}]: input {g.get('input')}")
            general6(g.get("value", ""), f"{where}/gain[{k}]@value")

    profiles = root.findall("profile")
    if len(profiles) != len(inputs):
        problem(f"{len(profiles)} profiles but {len(inputs)} under inputs")
    speaker_counts = []
    for p, profile in enumerate(profiles):
        where = f"profile[{p}]"
        attrs(profile, ["id", "name"], where)
        if profile.get("id") != str(p):
            problem(f"{where}: id {profile.get('id')}")
        children(profile, where, "master( speaker)* upmix timealign")
        master = profile.find("master")
        attrs(master, ["gain"], f"{where}/master")
        general6(master.get("gain", ""), f"{where}/master@gain")
        children(master, f"{where}/master", "eq vol")
        for lst in master:
            check_points(lst, f"{where}/master/{lst.tag}")
        speakers = profile.findall("speaker")
        speaker_counts.append(len(speakers))
        for s, speaker in enumerate(speakers):
            check_speaker(speaker, f"{where}/speaker[{s}]")
        check_upmix_and_time_align(profile, where)
    if old_placement:
        check_upmix_and_time_align(root, "Project")
        current = profiles[int(root.get("profile", "0"))]
        for tag in ("upmix", "timealign"):
            if root.find(tag).attrib != current.find(tag).attrib:
                problem(f"Project/{tag}: {root.find(tag).attrib}, the current profile's is {current.find(tag).attrib}")

    options = root.find("options")
    attrs(options, ["rearfill", "loudness", "headunitbassctrlsub"], "options")
    flag(options.get("rearfill", ""), "options@rearfill")
    integer(options.get("loudness", ""), "options@loudness")
    flag(options.get("headunitbassctrlsub", ""), "options@headunitbassctrlsub")

    if problems:
        return finish("")
    mask5 = inputs[0].findall("map")[5].get("input")
    return finish(f"version={root.get('version')} product={root.get('product')} name={root.get('name')} "
                  f"profiles={len(profiles)} speakers={','.join(map(str, speaker_counts))} mask5={mask5}")


if __name__ == "__main__":
    run(main)
