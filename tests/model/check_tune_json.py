#!/usr/bin/python3
"""Checks a tune file in the JSON form with Python's json module.

Usage: check_tune_json.py FILE

Checks the structure and the JSON types of every key the program writes.
Prints "ok" and a summary line of values read, or the problems found; the
exit code is 0 only for "ok".
"""

import json
import re
import sys

from tune_check import finish, problem, run


def number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def whole(value):
    return isinstance(value, int) and not isinstance(value, bool)


def expect(obj, key, test, where, what):
    if not isinstance(obj, dict) or key not in obj:
        problem(f"{where}: no {key!r}")
        return None
    if not test(obj[key]):
        problem(f"{where}.{key}: {obj[key]!r} is not {what}")
    return obj[key]


def check_points(points, where):
    if not isinstance(points, list):
        problem(f"{where}: not an array")
        return
    for k, point in enumerate(points):
        for key in ("frequency", "magnitude", "qleft", "qright"):
            expect(point, key, number, f"{where}[{k}]", "a number")


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        top = json.load(f)

    project = top.get("project")
    expect(top, "project", lambda v: isinstance(v, dict), "top", "an object")
    expect(project, "version", whole, "project", "an integer")
    expect(project, "product", lambda v: isinstance(v, str) and re.fullmatch(r"0|[1-9a-f][0-9a-f]{0,3}", v),
           "project", "lower-case hex text")
    expect(project, "name", lambda v: isinstance(v, str), "project", "text")
    expect(project, "dspserial", lambda v: isinstance(v, str), "project", "text")
    expect(project, "profile", whole, "project", "an integer")

    outputs = top.get("outputs", {})
    for k, entry in enumerate(expect(outputs, "map", lambda v: isinstance(v, list), "outputs", "an array") or []):
        expect(entry, "speaker", lambda v: isinstance(v, str), f"outputs.map[{k}]", "text")
        expect(entry, "channel", whole, f"outputs.map[{k}]", "an integer")

    inputs = top.get("inputs", {})
    masks = expect(inputs, "map", lambda v: isinstance(v, list) and len(v) == 64, "inputs", "64 entries") or []
    for k, mask in enumerate(masks):
        if not (isinstance(mask, str) and re.fullmatch(r"0|[1-9][0-9]*", mask) and int(mask) < 2 ** 64):
            problem(f"inputs.map[{k}]: {mask!r} is not the decimal text of a 64-bit mask")
    gains = expect(inputs, "gain", lambda v: isinstance(v, list), "inputs", "an array") or []
    for p, row in enumerate(gains):
        if not (isinstance(row, list) and len(row) == 64 and all(number(g) for g in row)):
            problem(f"inputs.gain[{p}]: not 64 numbers")

    options = top.get("options", {})
    expect(options, "rearfill", lambda v: isinstance(v, bool), "options", "a boolean")
    expect(options, "loudness", lambda v: whole(v) and 0 <= v <= 3, "options", "a level 0 to 3")
    expect(options, "headunitbassctrlsub", lambda v: isinstance(v, bool), "options", "a boolean")

    headunit = top.get("headunit", {})
    for key in ("bass", "mid", "treble", "fade", "balance", "volume"):
        expect(headunit, key, lambda v: whole(v) and -128 <= v <= 127, "headunit", "a signed 8-bit integer")

    profiles = expect(top, "profile", lambda v: isinstance(v, list), "top", "an array") or []
    if len(profiles) != len(gains):
        problem(f"{len(profiles)} profiles but {len(gains)} gain rows")
    speaker_counts = []
    for p, profile in enumerate(profiles):
        where = f"profile[{p}]"
        if expect(profile, "id", whole, where, "an integer") != p:
            problem(f"{where}: id is not {p}")
        expect(profile, "name", lambda v: isinstance(v, str), where, "text")
        speakers = expect(profile, "speaker", lambda v: isinstance(v, list), where, "an array") or []
        speaker_counts.append(len(speakers))
        for s, speaker in enumerate(speakers):
            here = f"{where}.speaker[{s}]"
            expect(speaker, "id", lambda v: isinstance(v, str), here, "text")
            for key in ("gain", "timealign"):
                expect(speaker, key, number, here, "a number")
            for key in ("invertPhase", "xoverlink", "eqlink", "passthrough", "timealign_ind", "mute"):
                expect(speaker, key, lambda v: isinstance(v, bool), here, "a boolean")
            expect(speaker, "testtone", whole, here, "an integer")
            if "limit" in speaker:
                problem(f"{here}: the JSON form has no limit")
            check_points(speaker.get("eq"), f"{here}.eq")
            filt = expect(speaker, "filter", lambda v: isinstance(v, dict), here, "an object") or {}
            expect(filt, "type", lambda v: isinstance(v, str), f"{here}.filter", "text")
            expect(filt, "model", lambda v: isinstance(v, str), f"{here}.filter", "text")
            params = expect(filt, "param", lambda v: isinstance(v, list) and len(v) == 2, f"{here}.filter",
                            "two entries") or []
            for param, name in zip(params, ("LoP", "HiP")):
                if param.get("name") != name:
                    problem(f"{here}.filter.param: {param.get('name')!r} where {name!r} belongs")
                expect(param, "value", whole, f"{here}.filter.{name}", "an integer")
                expect(param, "slope", whole, f"{here}.filter.{name}", "an integer")
        master = expect(profile, "master", lambda v: isinstance(v, dict), where, "an object") or {}
        gain = expect(master, "gain", lambda v: isinstance(v, str), f"{where}.master", "text")
        if isinstance(gain, str) and "%g" % float(gain) != gain:
            problem(f"{where}.master.gain: {gain!r} is not in the %g form")
        check_points(master.get("eq"), f"{where}.master.eq")
        upmix = expect(profile, "upmix", lambda v: isinstance(v, dict), where, "an object") or {}
        expect(upmix, "enabled", lambda v: isinstance(v, bool), f"{where}.upmix", "a boolean")
        expect(upmix, "algorithm", whole, f"{where}.upmix", "an integer")
        for key in ("lmsrate", "adprate", "adpgamma"):
            expect(upmix, key, number, f"{where}.upmix", "a number")
        ta = expect(profile, "timealign", lambda v: isinstance(v, dict), where, "an object") or {}
        expect(ta, "units", lambda v: isinstance(v, bool), f"{where}.timealign", "a boolean")
        for key in ("distanceclosest", "distancefurthest"):
            expect(ta, key, number, f"{where}.timealign", "a number")

    return finish(f"version={project['version']} product={project['product']} name={project['name']} "
                  f"profiles={len(profiles)} speakers={','.join(map(str, speaker_counts))} mask5={masks[5]}")


if __name__ == "__main__":
    run(main)
