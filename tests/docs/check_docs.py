#!/usr/bin/env python3
"""Holds the manual pages, the programs' usage texts, the tables of the documentation (README.md
and docs/*.md), the result codes and the bash completions to the same options, exit statuses,
trace bits and commands, lints the pages with groff, and checks that every relative link and
anchor between the documents resolves. Prints every disagreement; exits 1 when there is one."""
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


# Where each table the checks read lives, relative to the source folder.
COMMAND_LINE = "docs/command-line.md"
SERVING = "Serving an instance"
RENDERING = "docs/rendering.md"
PROTOCOL = "docs/protocol.md"


def heading_level(line):
    match = re.match(r"^(#{1,6}) (.*)", line)
    return (len(match.group(1)), match.group(2).strip()) if match else (0, None)


def outside_code(text):
    """The lines of a Markdown text with the fenced code blocks blanked out, so a shell
    comment in a block is never read as a heading."""
    lines, fenced = [], False
    for line in text.splitlines():
        if line.startswith("```"):
            fenced = not fenced
            lines.append("")
        else:
            lines.append("" if fenced else line)
    return lines


class Documents:
    """README.md and docs/*.md, by their path relative to the source folder."""

    def __init__(self, source):
        self.texts = {}
        paths = ["README.md"] + sorted("docs/" + name for name in os.listdir(
            os.path.join(source, "docs")) if name.endswith(".md"))
        for path in paths:
            with open(os.path.join(source, path)) as file:
                self.texts[path] = file.read()

    def section(self, path, heading):
        """The lines of the section of path whose heading starts with heading, up to the next
        heading of the same or a higher level; None, and a failure, when there is none."""
        if path not in self.texts:
            failures.append(f"{path}: missing (it should hold the section {heading!r})")
            return None
        lines = self.texts[path].splitlines()
        plain_lines = outside_code(self.texts[path])
        for start, line in enumerate(plain_lines):
            level, text = heading_level(line)
            if text is not None and text.startswith(heading):
                end = next((i for i in range(start + 1, len(lines))
                            if 0 < heading_level(plain_lines[i])[0] <= level), len(lines))
                return lines[start + 1:end]
        failures.append(f"{path}: no section whose heading starts with {heading!r}")
        return None

    def table(self, path, heading, header=None):
        """First cells of the first table (or the one whose first header cell is header) in the
        section of path whose heading starts with heading."""
        lines = self.section(path, heading)
        if lines is None:
            return []
        tables, rows = [], None
        for line in lines + [""]:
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
        failures.append(f"{path}, section {heading!r}: no table{' ' + header if header else ''}")
        return []

    def paragraph(self, path, heading, start):
        """The paragraph of the section that begins with start."""
        lines = self.section(path, heading)
        if lines is None:
            return ""
        text = "\n".join(lines)
        at = text.find("\n" + start)
        if at < 0:
            failures.append(f"{path}, section {heading!r}: no paragraph starting {start!r}")
            return ""
        end = text.find("\n\n", at + 1)
        return text[at + 1:end if end >= 0 else len(text)]


def code_spans(text):
    return re.findall(r"`([^`]+)`", text)


def slug(heading):
    """The anchor a Markdown heading gets on the forges: link markup and backticks dropped,
    lower case, punctuation but hyphens and underscores removed, spaces made hyphens."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading).replace("`", "").strip().lower()
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def anchors(text):
    found = set()
    for line in outside_code(text):
        name = heading_level(line)[1]
        if name is not None:
            anchor, n = slug(name), 0
            while (anchor if n == 0 else f"{anchor}-{n}") in found:
                n += 1
            found.add(anchor if n == 0 else f"{anchor}-{n}")
    return found


LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")


def check_links(source, documents):
    """Every relative link of README.md and docs/*.md names a file of the source tree, and an
    anchor names a heading of its page."""
    for path, text in documents.texts.items():
        prose = "\n".join(re.sub(r"`[^`]*`", "", line) for line in outside_code(text))
        for target in LINK.findall(prose):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue
            file, _, anchor = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
            if linked.startswith("..") or not os.path.exists(os.path.join(source, linked)):
                failures.append(f"{path}: link {target} names no file of the source tree")
                continue
            if not anchor:
                continue
            if linked not in documents.texts:
                if linked.endswith(".md"):
                    with open(os.path.join(source, linked)) as file:
                        documents.texts[linked] = file.read()
                else:
                    failures.append(f"{path}: link {target} has an anchor into a file that is no page")
                    continue
            if anchor not in anchors(documents.texts[linked]):
                failures.append(f"{path}: link {target}: {linked} has no heading #{anchor}")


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


def check_quorvst(source, documents, program):
    page = man_sections(os.path.join(source, "man/quorvst.1"))
    options = man_options(page)
    doc_options = {o for cell in documents.table(COMMAND_LINE, "Command line")
                      for span in code_spans(cell) for o in OPTION.findall(span)}
    check(f"quorvst(1) options against the table of {COMMAND_LINE}", options, doc_options)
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
    doc_statuses = {int(cell) for cell in documents.table(COMMAND_LINE, "Exit status")}
    check(f"quorvst(1) exit statuses against the table of {COMMAND_LINE}", statuses, doc_statuses)
    with open(os.path.join(source, "src/base/base.h")) as header:
        base = header.read()
    codes = {int(n) for n in re.findall(r"\bRESULT_\w+\s*=\s*(\d+)", base)}
    subset(f"result codes in the exit status table of {COMMAND_LINE}", codes, doc_statuses)
    served = {int(cell) for cell in documents.table(PROTOCOL, "Exit status")}
    subset(f"exit statuses of {PROTOCOL} in the table of {COMMAND_LINE}", served, doc_statuses)

    bits = man_numbers(page, "TRACE")
    doc_bits = {int(cell.split()[0]) for cell in documents.table(COMMAND_LINE, "Trace bits")}
    check(f"quorvst(1) trace bits against the table of {COMMAND_LINE}", bits, doc_bits)
    code_bits = {int(n, 16) for n in re.findall(r"\bTRACE_\w+\s*=\s*0x([0-9A-Fa-f]+)", base)}
    check(f"trace bits of src/base against the table of {COMMAND_LINE}", code_bits, doc_bits)
    return page


def check_remote(source, documents, quorvst_page, program):
    page = man_sections(os.path.join(source, "man/quorvst-remote.1"))
    options = man_options(page)
    status, usage = run([program, "--help"])
    if status != 0:
        failures.append(f"{program} --help exits with {status}")
    lines = usage.splitlines()
    usage_options = {o for line in lines if line.lstrip().startswith(("usage:", "quorvst-remote"))
                     for o in OPTION.findall(line)}
    check("quorvst-remote(1) options against its --help", options, usage_options)
    paragraph = documents.paragraph(COMMAND_LINE, SERVING, "Options: `-p")
    doc_options = {OPTION.findall(span)[0] for span in code_spans(paragraph)
                      if span.startswith("-")}
    check(f"quorvst-remote(1) options against {COMMAND_LINE} (less -h, --help)",
          options - {"-h", "--help"}, doc_options)
    check("quorvst-remote completion options against quorvst-remote(1)",
          completion_words(os.path.join(source, "completion/quorvst-remote"), "opts"), options)

    commands = {tag.split()[0] for tag in man_tags(page["COMMANDS"])}
    usage_commands = {c for line in lines if re.match(r" {4}\S", line)
                      for piece in line.split(" | ") for c in command_names(piece)}
    check("quorvst-remote(1) commands against its --help", commands, usage_commands)
    listing = documents.paragraph(COMMAND_LINE, SERVING, "Commands: `").split("Options:")[0]
    doc_commands = {c for span in code_spans(listing)
                       for c in command_names(span)}
    check(f"quorvst-remote(1) commands against {COMMAND_LINE}", commands, doc_commands)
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


def check_process(source, documents, program):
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
    doc_options = {o for cell in documents.table(RENDERING, section, "Option")
                      for span in code_spans(cell) for o in OPTION.findall(span)}
    check(f"quorvst-process(1) options against the table of {RENDERING}", options, doc_options)
    doc_statuses = {status_name(cell) for cell in documents.table(RENDERING, section, "Status")}
    check(f"quorvst-process(1) exit statuses against the table of {RENDERING}", statuses,
          doc_statuses)


def check_scan(source, documents, program):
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
    doc_options = {o for cell in documents.table(COMMAND_LINE, section, "Option")
                      for span in code_spans(cell) for o in OPTION.findall(span)}
    check(f"quorvst-scan(1) options against the table of {COMMAND_LINE}", options, doc_options)
    doc_statuses = {status_name(cell) for cell in documents.table(COMMAND_LINE, section, "Status")}
    check(f"quorvst-scan(1) exit statuses against the table of {COMMAND_LINE}", statuses, doc_statuses)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--quorvst", required=True)
    parser.add_argument("--remote", required=True)
    parser.add_argument("--process", help="quorvst-process, where this tree builds it")
    parser.add_argument("--scan", help="quorvst-scan, where this tree builds it")
    arguments = parser.parse_args()
    documents = Documents(arguments.source)
    check_links(arguments.source, documents)
    for page in sorted(os.listdir(os.path.join(arguments.source, "man"))):
        lint(os.path.join(arguments.source, "man", page))
    quorvst_page = check_quorvst(arguments.source, documents, arguments.quorvst)
    check_remote(arguments.source, documents, quorvst_page, arguments.remote)
    if arguments.process:
        check_process(arguments.source, documents, arguments.process)
    else:
        print("skip quorvst-process: this tree does not build it")
    if arguments.scan:
        check_scan(arguments.source, documents, arguments.scan)
    else:
        print("skip quorvst-scan: this tree does not build it")
    for failure in failures:
        print("DISAGREE " + failure)
    print(f"{len(failures)} disagreements")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
