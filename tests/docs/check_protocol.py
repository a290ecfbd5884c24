#!/usr/bin/env python3
"""Holds docs/protocol.md to the protocol table src/service/protocol.h: the command table has
one row per command with its code's bytes, request and answer shapes and trace line, and no
other row; the answer codes, and the limits with their values, are those of the header; the
statuses a session ends with are the result codes of src/base/base.h. With
--quorvst and --example, the example session is run through the service and must give the
bytes it shows. Prints every disagreement; exits 1 when there is one."""
import argparse
import os
import re
import subprocess
import sys

failures = []

# The words protocol.md uses for the value letters of the header's shapes.
VALUE_WORDS = {"int32": "i", "float32": "f", "uint64": "u", "string": "s",
               "float vector": "v", "audio block": "a", "event list": "e", "byte string": "b",
               "block run": "k"}
VALUE = re.compile("|".join(sorted(map(re.escape, VALUE_WORDS), key=len, reverse=True)))


def fail(text):
    failures.append(text)


def code_bytes(code):
    return " ".join(f"{ord(c):02X}" for c in code)


def header_table(header):
    """The command rows of protocol.h: code -> (request, answer, trace or None)."""
    rows = {}
    pattern = (r'\{quorvstCode\("(.{4})"\), "(.{4})", "([a-z]*)", "([a-z]*)", '
               r'(?:"((?:[^"\\]|\\.)*)"|nullptr)\}')
    for code, name, request, answer, trace in re.findall(pattern, header):
        if code != name:
            fail(f"protocol.h: row {code!r} is named {name!r}")
        rows[code] = (request, answer, trace.replace("\\n", "") if trace else None)
    if len(rows) < 20:
        fail(f"protocol.h: only {len(rows)} command rows read")
    return rows


def header_constants(header):
    """The answer codes and the limits of protocol.h with their values."""
    codes = dict(re.findall(r'constexpr uint32_t (QUORVST_\w+) = quorvstCode\("(.{4})"\);', header))
    limits = {}
    limit = r"constexpr (?:int32_t|int64_t|int) (QUORVST_(?:SERVICE_\w+|CDAT_SIZE)) = ([^;]+);"
    for name, expression in re.findall(limit, header):
        expression = re.sub(r"\((?:u?int\d+_t|int)\)", "", expression)
        for known, value in limits.items():
            expression = re.sub(rf"\b{known}\b", str(value), expression)
        if not re.fullmatch(r"[\d\s<*+()]+", expression):
            fail(f"protocol.h: cannot read {name} = {expression}")
            continue
        limits[name] = eval(expression)  # digits and operators only, checked above
    return codes, limits


def section(text, heading):
    """The lines of the section whose heading line starts with heading, up to the next one."""
    lines = text.splitlines()
    starts = [i for i, line in enumerate(lines) if line.startswith(heading)]
    if not starts:
        fail(f"protocol.md: no section {heading!r}")
        return []
    level = len(heading.split()[0])
    body = []
    for line in lines[starts[0] + 1:]:
        hashes = len(line) - len(line.lstrip("#"))
        if 0 < hashes <= level and line[hashes:hashes + 1] == " ":
            break
        body.append(line)
    return body


def first_table(lines, where):
    """The rows of the first table in lines, as lists of cells, without header and rule."""
    start = next((i for i, line in enumerate(lines) if line.startswith("|")), None)
    if start is None:
        fail(f"protocol.md: no table in {where}")
        return []
    table = []
    for line in lines[start:]:
        if not line.startswith("|"):
            break
        table.append([cell.strip() for cell in line.strip().strip("|").split("|")])
    return table[2:]


def unquote(cell):
    match = re.fullmatch(r"`([^`]+)`", cell)
    return match.group(1) if match else None


def shape(cell):
    return "" if cell == "none" else "".join(VALUE_WORDS[w] for w in VALUE.findall(cell))


def check_commands(doc, rows):
    documented = {}
    for cells in first_table(section(doc, "## Commands"), "## Commands"):
        if len(cells) != 5:
            fail(f"protocol.md command row {cells}: five cells expected")
            continue
        code = unquote(cells[0])
        if code is None or len(code) != 4:
            fail(f"protocol.md command row {cells[0]!r}: a four-character code in backticks")
            continue
        if code in documented:
            fail(f"protocol.md: command {code!r} twice")
        documented[code] = cells
    for code in sorted(set(rows) - set(documented)):
        fail(f"protocol.md: command {code!r} of protocol.h is missing")
    for code in sorted(set(documented) - set(rows)):
        fail(f"protocol.md: command {code!r} is not in protocol.h")
    for code in sorted(set(rows) & set(documented)):
        request, answer, trace = rows[code]
        _, hex_cell, request_cell, answer_cell, trace_cell = documented[code]
        if unquote(hex_cell) != code_bytes(code):
            fail(f"protocol.md {code!r}: bytes {hex_cell}, protocol.h {code_bytes(code)}")
        if shape(request_cell) != request:
            fail(f"protocol.md {code!r}: request {request_cell!r} reads as "
                 f"{shape(request_cell)!r}, protocol.h has {request!r}")
        if shape(answer_cell) != answer:
            fail(f"protocol.md {code!r}: answer {answer_cell!r} reads as "
                 f"{shape(answer_cell)!r}, protocol.h has {answer!r}")
        documented_trace = None if trace_cell == "none" else unquote(trace_cell)
        if documented_trace != trace:
            fail(f"protocol.md {code!r}: trace {trace_cell!r}, protocol.h {trace!r}")


def check_constants(doc, codes, limits):
    answers = {}
    for cells in first_table(section(doc, "## Answers and the notification"), "answers"):
        answers[unquote(cells[0])] = unquote(cells[1])
    want = {code: code_bytes(code) for code in codes.values() if code != "exit"}
    if answers != want:
        fail(f"protocol.md answer codes {answers}, protocol.h {want}")
    documented = {}
    for cells in first_table(section(doc, "## Limits and refused requests"), "limits"):
        documented[unquote(cells[-1])] = cells[1]
    want = {name: str(value) for name, value in limits.items()}
    if len(want) < 7:
        fail(f"protocol.h: only the limits {sorted(want)} read")
    for name in sorted(set(want) | set(documented)):
        if documented.get(name) != want.get(name):
            fail(f"protocol.md limit {name}: {documented.get(name)}, protocol.h {want.get(name)}")


def check_statuses(doc, base):
    """The ends of a session give 0 or the serve action's two result codes of src/base."""
    codes = {name: int(value) for name, value in
             re.findall(r"\b(RESULT_(?:PARENT_GONE|FXINSTANCE_FAILED))\s*=\s*(\d+)", base)}
    want = {0, *codes.values()}
    table = first_table(section(doc, "## How a session ends"), "session ends")
    documented = {int(cells[-1]) for cells in table if cells[-1].isdigit()}
    if len(codes) != 2 or documented != want:
        fail(f"protocol.md session end statuses {sorted(documented)}, src/base {sorted(want)}")


def session_bytes(doc):
    """What the client writes and what it reads back in the example session."""
    block = re.search(r"```session\n(.*?)```", doc, re.S)
    if not block:
        fail("protocol.md: no session block")
        return b"", b""
    sent, received = bytearray(), bytearray()
    for line in block.group(1).splitlines():
        direction, _, rest = line.partition(" ")
        values = bytes(int(h, 16) for h in rest.split("#")[0].split())
        if direction == ">":
            sent += values
        elif direction == "<":
            received += values
        else:
            fail(f"protocol.md session line {line!r}: starts with neither > nor <")
    return bytes(sent), bytes(received)


def check_session(doc, program, plugin):
    sent, expected = session_bytes(doc)
    result = subprocess.run([program, "--fxinstance", plugin], input=sent, capture_output=True,
                            timeout=60)
    if result.returncode != 0:
        fail(f"example session: {program} exits with {result.returncode}")
    if result.stdout != expected:
        at = next((i for i, (a, b) in enumerate(zip(result.stdout, expected)) if a != b),
                  min(len(result.stdout), len(expected)))
        fail(f"example session: the service answers differently from byte {at}: "
             f"{result.stdout[at:at + 16].hex(' ')} where protocol.md shows "
             f"{expected[at:at + 16].hex(' ')}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--quorvst", help="the program, to run the example session")
    parser.add_argument("--example", help="the example plug-in the session is written for")
    arguments = parser.parse_args()
    with open(os.path.join(arguments.source, "src/service/protocol.h")) as file:
        header = file.read()
    with open(os.path.join(arguments.source, "docs/protocol.md")) as file:
        doc = file.read()
    check_commands(doc, header_table(header))
    check_constants(doc, *header_constants(header))
    with open(os.path.join(arguments.source, "src/base/base.h")) as file:
        check_statuses(doc, file.read())
    if arguments.quorvst and arguments.example:
        check_session(doc, arguments.quorvst, arguments.example)
    else:
        print("skip the example session: no program or example plug-in given")
    for failure in failures:
        print("DISAGREE " + failure)
    print(f"{len(failures)} disagreements")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
