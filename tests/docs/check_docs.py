#!/usr/bin/env python3
"""Holds the manual pages, the programs' usage texts, the README's tables, the result codes and
the bash completions to the same options, exit statuses, trace bits and commands, and lints the
pages with groff. Prints every disagreement; exits 1 when there is one."""
import argparse
import os
import re
import shutil
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][A-Za-z0-9-]*)")
COMMAND = re.compile(r"^[a-z][a-zA-Z]{2,3}$")
failures = []


def check(what, got, want):
    got, want = set(got), set(want)
    if got != want:
        failures.append(f"{what}: missing {sorted(want - got)}, extra {sorted(got - want)}")


def subset(what, part, whole):
    if not set(part) <= set(whole):
        failures.append(f"{what}: not documented {sorted(set(part) - set(whole))}")


def plain(roff):
    """A roff line as the reader sees its words: escapes resolved, macros and quotes dropped."""
    text = re.sub(r"^\.[A-Z]{1,2}\s?", "", roff)
    text = re.sub(r"\\f[BIRP]", "", text)
    for escape, letter in (("\\-", "-"), ("\\(dq", '"'), ("\\&", ""), ("\\%", ""),
                           ("\\~", " "), ("\\ ", " "), ("\\e", "\\")):
        text = text.replace(escape, letter)
    return text.replace('"', " ")


def man_sections(path):
    sections, name = {}, None
    with open(path) as page:
        for line in page.read().splitlines():
            if line.startswith(".SH "):
                name = plain(line[4:]).strip()
                sections[name] = []
            elif name:
                sections[name].append(line)
    return sections


def man_tags(lines):
    """The tag lines of a section's .TP paragraphs, as plain text."""
    return [plain(lines[i + 1]) for i, line in enumerate(lines[:-1]) if line == ".TP"]


def man_options(sections):
    return {o for tag in man_tags(sections["OPTIONS"]) for o in OPTION.findall(tag)}


def man_numbers(sections, name):
    words = [tag.split() for tag in man_tags(sections[name])]
    return {int(w[0]) for w in words if w and w[0].isdigit()}


def readme_table(readme, heading, header=None):
    """First cells of the first table (or the one whose first header cell is header) in the
    README section whose heading starts with heading."""
    lines = readme.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("## " + heading))
    tables, rows = [], None
    for line in lines[start + 1:] + [""]:
        if line.startswith("## "):
            break
        if line.startswith("|"):
            if rows is None:
                rows = []
                tables.append(rows)
            rows.append(re.split(r"(?<!\\)\|", line)[1].strip())
        else:
            rows = None
    for table in tables:
        if header is None or table[0] == header:
            return [cell for cell in table[2:] if cell]
    failures.append(f"README section {heading}: no table {header or ''}")
    return []


def code_spans(text):
    return re.findall(r"`([^`]+)`", text)


def readme_paragraph(readme, start):
    """The paragraph of the README that begins with start."""
    at = readme.index("\n" + start) + 1
    end = readme.find("\n\n", at)
    return readme[at:end if end >= 0 else len(readme)]


def command_names(piece):
    """Commands named by a piece like "get I" or "chck npar dlay": all its words or the first."""
    words = piece.split()
    return set(words) if all(COMMAND.match(w) for w in words) else set(words[:1])


def run(argv):
    result = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    return result.returncode, result.stdout


def completion_words(path, variable):
    with open(path) as script:
        match = re.search(variable + r"='([^']*)'", script.read())
    return match.group(1).split() if match else []


def lint(page):
    if not shutil.which("groff"):
        print(f"skip groff lint of {page}: groff is not installed")
        return
    result = subprocess.run(["groff", "-ww", "-man", "-z", page], capture_output=True, text=True)
    if result.returncode != 0 or result.stderr:
        failures.append(f"groff -ww -man -z {page}: {result.stderr.strip() or result.returncode}")


def check_quorvst(source, readme, program):
    page = man_sections(os.path.join(source, "man/quorvst.1"))
    options = man_options(page)
    readme_options = {o for cell in readme_table(readme, "Command line")
                      for span in code_spans(cell) for o in OPTION.findall(span)}
    check("quorvst(1) options against the README's table", options, readme_options)
    status, usage = run([program, "-h"])
    if status != 0:
        failures.append(f"{program} -h exits with {status}")
    usage_options = {o for line in usage.splitlines()[2:] for o in OPTION.findall(line.split(":")[0])}
    if len(usage_options) < 10:
        failures.append(f"{program} -h: only {sorted(usage_options)} read from its usage text")
    subset("quorvst -h options in quorvst(1)", usage_options, options)
    check("quorvst completion options against quorvst(1)",
          completion_words(os.path.join(source, "completion/quorvst"), "opts"), options)

    statuses = man_numbers(page, "EXIT STATUS")
    readme_statuses = {int(cell) for cell in readme_table(readme, "Exit status")}
    check("quorvst(1) exit statuses against the README's table", statuses, readme_statuses)
    with open(os.path.join(source, "src/base/base.h")) as header:
        base = header.read()
    codes = {int(n) for n in re.findall(r"\bRESULT_\w+\s*=\s*(\d+)", base)}
    subset("result codes in the README's exit status table", codes, readme_statuses)

    bits = man_numbers(page, "TRACE")
    readme_bits = {int(cell.split()[0]) for cell in readme_table(readme, "Trace bits")}
    check("quorvst(1) trace bits against the README's table", bits, readme_bits)
    code_bits = {int(n, 16) for n in re.findall(r"\bTRACE_\w+\s*=\s*0x([0-9A-Fa-f]+)", base)}
    check("trace bits of src/base against the README's table", code_bits, readme_bits)
    return page


def check_remote(source, readme, quorvst_page, program):
    page = man_sections(os.path.join(source, "man/quorvst-remote.1"))
    options = man_options(page)
    status, usage = run([program, "--help"])
    if status != 0:
        failures.append(f"{program} --help exits with {status}")
    lines = usage.splitlines()
    usage_options = {o for line in lines if line.lstrip().startswith(("usage:", "quorvst-remote"))
                     for o in OPTION.findall(line)}
    check("quorvst-remote(1) options against its --help", options, usage_options)
    paragraph = readme_paragraph(readme, "Options: `-p")
    readme_options = {OPTION.findall(span)[0] for span in code_spans(paragraph)
                      if span.startswith("-")}
    check("quorvst-remote(1) options against the README (less -h, --help)",
          options - {"-h", "--help"}, readme_options)
    check("quorvst-remote completion options against quorvst-remote(1)",
          completion_words(os.path.join(source, "completion/quorvst-remote"), "opts"), options)

    commands = {tag.split()[0] for tag in man_tags(page["COMMANDS"])}
    usage_commands = {c for line in lines if re.match(r" {4}\S", line)
                      for piece in line.split(" | ") for c in command_names(piece)}
    check("quorvst-remote(1) commands against its --help", commands, usage_commands)
    listing = readme_paragraph(readme, "Commands: `").split("Options:")[0]
    readme_commands = {c for span in code_spans(listing)
                       for c in command_names(span)}
    check("quorvst-remote(1) commands against the README", commands, readme_commands)
    protocol = " ".join(plain(line) for line in quorvst_page["SERVE PROTOCOL"])
    listed = re.search(r"The commands are (.*?);", protocol)
    served = {w.strip(",") for w in listed.group(1).split()} - {"and", ""} if listed else set()
    check("quorvst(1) serve protocol commands against quorvst-remote(1)", served, commands)
    check("quorvst-remote completion commands against quorvst-remote(1)",
          completion_words(os.path.join(source, "completion/quorvst-remote"), "commands"), commands)


def help_block(text, heading):
    """The lines of a usage text from the line heading up to the next blank line."""
    lines = text.splitlines()
    start = lines.index(heading) + 1 if heading in lines else len(lines)
    block = []
    for line in lines[start:]:
        if not line.strip():
            break
        block.append(line)
    return block


def status_name(text):
    return "".join(text.split()).lower()


def check_process(source, readme, program):
    page = man_sections(os.path.join(source, "man/quorvst-process.1"))
    options = man_options(page)
    status, usage = run([program, "--help"])
    if status != 0:
        failures.append(f"{program} --help exits with {status}")
    usage_options = {o for line in help_block(usage, "Options:") if line.startswith("  -")
                     for o in OPTION.findall(re.split(r"\s{2,}", line.strip())[0])}
    check("quorvst-process(1) options against its --help", options, usage_options)
    check("quorvst-process completion options against quorvst-process(1)",
          completion_words(os.path.join(source, "completion/quorvst-process"), "opts"), options)
    statuses = {status_name(tag.split(".")[0]) for tag in man_tags(page["EXIT STATUS"])}
    usage_statuses = {status_name(m.group(1)) for line in help_block(usage, "Exit status:")
                      for m in [re.match(r"^  (\d+(?:\+N)?)\s", line)] if m}
    check("quorvst-process(1) exit statuses against its --help", statuses, usage_statuses)
    section = "Rendering files through a chain of plug-ins"
    readme_options = {o for cell in readme_table(readme, section, "Option")
                      for span in code_spans(cell) for o in OPTION.findall(span)}
    check("quorvst-process(1) options against the README's table", options, readme_options)
    readme_statuses = {status_name(cell) for cell in readme_table(readme, section, "Status")}
    check("quorvst-process(1) exit statuses against the README's table", statuses,
          readme_statuses)


def check_scan(source, readme, program):
    page = man_sections(os.path.join(source, "man/quorvst-scan.1"))
    options = man_options(page)
    status, usage = run([program, "--help"])
    if status != 0:
        failures.append(f"{program} --help exits with {status}")
    usage_options = {o for line in help_block(usage, "Options:") if line.startswith("  -")
                     for o in OPTION.findall(re.split(r"\s{2,}", line.strip())[0])}
    check("quorvst-scan(1) options against its --help", options, usage_options)
    check("quorvst-scan completion options against quorvst-scan(1)",
          completion_words(os.path.join(source, "completion/quorvst-scan"), "opts"), options)
    statuses = {status_name(tag.split(".")[0]) for tag in man_tags(page["EXIT STATUS"])}
    usage_statuses = {status_name(m.group(1)) for line in help_block(usage, "Exit status:")
                      for m in [re.match(r"^  (\d+)\s", line)] if m}
    check("quorvst-scan(1) exit statuses against its --help", statuses, usage_statuses)
    section = "Listing the plug-ins of the machine"
    readme_options = {o for cell in readme_table(readme, section, "Option")
                      for span in code_spans(cell) for o in OPTION.findall(span)}
    check("quorvst-scan(1) options against the README's table", options, readme_options)
    readme_statuses = {status_name(cell) for cell in readme_table(readme, section, "Status")}
    check("quorvst-scan(1) exit statuses against the README's table", statuses, readme_statuses)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--quorvst", required=True)
    parser.add_argument("--remote", required=True)
    parser.add_argument("--process", help="quorvst-process, where this tree builds it")
    parser.add_argument("--scan", help="quorvst-scan, where this tree builds it")
    arguments = parser.parse_args()
    with open(os.path.join(arguments.source, "README.md")) as file:
        readme = file.read()
    for page in sorted(os.listdir(os.path.join(arguments.source, "man"))):
        lint(os.path.join(arguments.source, "man", page))
    quorvst_page = check_quorvst(arguments.source, readme, arguments.quorvst)
    check_remote(arguments.source, readme, quorvst_page, arguments.remote)
    if arguments.process:
        check_process(arguments.source, readme, arguments.process)
    else:
        print("skip quorvst-process: this tree does not build it")
    if arguments.scan:
        check_scan(arguments.source, readme, arguments.scan)
    else:
        print("skip quorvst-scan: this tree does not build it")
    for failure in failures:
        print("DISAGREE " + failure)
    print(f"{len(failures)} disagreements")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
