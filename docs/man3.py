#!/usr/bin/env python3
"""Section-3 manual pages from the documentation comments of a C header.

Every function declared with a /** ... */ comment in front of it gets a page
of its own (NAME, SYNOPSIS, DESCRIPTION, RETURN VALUE, ERRORS, SEE ALSO); the
header's file comment becomes the page named after the header, which the
others refer to for the conventions they share.

    man3.py HEADER OUTDIR            write the pages
    man3.py --check [--expect=N] HEADER OUTDIR
                                     write them, then check every function has
                                     a complete page that keeps every word of
                                     its comment, groff (if present) renders
                                     each without a warning, and there are N
"""
import os
import re
import shutil
import subprocess
import sys

DECLARATION = re.compile(r"/\*\*(.*?)\*/\s*((?:[A-Za-z_][\w \t\*]*?)\b([A-Za-z_]\w*)\s*\([^;{}]*?\))\s*;",
                         re.S)
FUNCTION_REF = re.compile(r"\b((?:qor|zc|string|evx)_\w+)\(\)")
# Block tags that start a section of their own. Any other command at the
# start of a line (@p name, @c word, @ref target) is running text.
BLOCK_TAGS = ("param", "return", "returns", "retval", "pre", "note")
TAG = re.compile(r"^@(" + "|".join(BLOCK_TAGS) + r")\b(\[\w+\])?\s*(.*)$")


def comment_lines(body):
    lines = []
    for line in body.split("\n"):
        line = re.sub(r"^\s*\*?", "", line, count=1)
        lines.append(line[1:] if line.startswith(" ") else line)
    return lines


def inline(text):
    """Doxygen and Markdown markup to roff font changes, roff characters escaped."""
    text = text.replace("\\", "\\e")
    text = re.sub(r'@ref\s+\w+\s+"([^"]+)"', "\\1 in \\\\fBqor_client\\\\fR(3)", text)
    text = re.sub(r"@ref\s+qor_status", "the status table in \\\\fBqor_client\\\\fR(3)", text)
    text = re.sub(r"@ref\s+(\w+)", r"\1", text)
    text = re.sub(r"@[cp]\s+(\w+)", r"\\fI\1\\fR", text)
    text = re.sub(r"`([^`]+)`", r"\\fB\1\\fR", text)
    text = re.sub(r"\b((?:qor|zc|string|evx)_\w+)\(\)", r"\\fB\1\\fR()", text)
    text = text.replace("-", "\\-")
    return text


def paragraph_lines(text):
    out = []
    for line in text.split("\n"):
        stripped = line.strip()
        if not stripped:
            out.append(".PP")
            continue
        if stripped.startswith((".", "'")):
            stripped = "\\&" + stripped
        out.append(inline(stripped))
    return out


def parse(body):
    """Splits a comment into its description and its tags, continuation lines joined."""
    description, tags, current = [], [], None
    for line in comment_lines(body):
        match = TAG.match(line.strip())
        if match:
            current = [match.group(1), match.group(2) or "", match.group(3)]
            tags.append(current)
        elif current is not None and line.strip():
            current[2] += " " + line.strip()
        elif current is not None:
            current = None
        else:
            description.append(line)
    return "\n".join(description).strip(), tags


def page(name, prototype, body, header, date, version):
    description, tags = parse(body)
    brief = re.split(r"(?<=\.)\s", description.replace("\n", " "), maxsplit=1)[0].strip()
    brief = brief.rstrip(".")
    out = [f'.TH {name} 3 {date} "{version}" "Library Functions"',
           ".SH NAME", f"{name} \\- {inline(brief[:1].lower() + brief[1:])}",
           ".SH SYNOPSIS", ".nf", f".B #include <{header}>", ".PP",
           ".B " + inline(" ".join(prototype.split())) + ";", ".fi",
           ".SH DESCRIPTION"]
    out += paragraph_lines(description)
    params = [t for t in tags if t[0] == "param"]
    if params:
        out += [".SS Parameters"]
        for _, direction, text in params:
            argument, _, meaning = text.partition(" ")
            label = f"\\fI{argument}\\fR" + (" (out)" if "out" in direction else "")
            out += [".TP", label, inline(meaning.strip())]
    for kind, title in (("pre", "Preconditions"), ("note", "Notes")):
        notes = [t[2] for t in tags if t[0] == kind]
        if notes:
            out += [f".SS {title}"] + [inline(note) + "\n.PP" for note in notes]
    returns = [t[2] for t in tags if t[0] == "return" or t[0] == "returns"]
    status = prototype.strip().startswith("zc_err_t")
    out += [".SH RETURN VALUE"]
    if status:
        out += ["A \\fBzc_err_t\\fR status: ZCE_OK on success, and then the outs hold the "
                "result; otherwise one of those under ERRORS.", ".PP"]
    out += [inline(text) + "\n.PP" for text in returns] if returns else (
        [] if status else ["None." if prototype.strip().startswith("void") else
                           "See the description."])
    retvals = [t[2] for t in tags if t[0] == "retval"]
    out += [".SH ERRORS"]
    if retvals:
        for text in retvals:
            code, _, meaning = text.partition(" ")
            out += [".TP", f"\\fB{code}\\fR", inline(meaning.strip())]
    elif status:
        # What every function shares, with what this one's comment adds.
        if "qor_QorError_t **" in prototype:
            out += [".TP", "\\fBZCE_SERVER_OBJECT\\fR",
                    "The server answered with an error object, now in \\fI*error\\fR "
                    "(release it with \\fBqor_QorError_free\\fR()); the other outs are null."]
        own = [sentence for sentence in re.split(r"(?<=\.)\s+", description.replace("\n", " "))
               if "ZCE_CLIENT_NOMEM" in sentence]
        out += [".TP", "\\fBZCE_CLIENT_NOMEM\\fR",
                inline(" ".join(own) or "A local failure: memory exhausted, or a value that "
                       "cannot be converted; nothing is stored in the outs.")]
        out += [".PP", "Any other status comes from the client runtime unchanged; see "
                "\\fBqor_client\\fR(3)."]
    else:
        out += ["None."]
    related = {ref for ref in FUNCTION_REF.findall(body) if ref != name}
    # What releases the outs.
    for record, counted in re.findall(r"qor_(\w+)_t \*\*\s*\w+(,\s*int \*)?", prototype):
        related.add(f"qor_{record}_{'array_free' if counted else 'free'}")
    if re.search(r"char \*\*\*\s*\w+,\s*int \*", prototype):
        related.add("string_array_free")
    related = sorted(related - {name})
    see = [f"\\fB{ref}\\fR(3)" for ref in related] + [f"\\fB{header[:-2]}\\fR(3)"]
    out += [".SH SEE ALSO", ",\n".join(see)]
    return "\n".join(out) + "\n"


def overview(body, header, date, version):
    description = "\n".join(comment_lines(body)).strip()
    lines, table, in_brief = [], [], False
    for line in description.split("\n"):
        if line.startswith("@brief"):
            in_brief = True
        if in_brief:
            in_brief = bool(line.strip())
            continue
        if line.startswith(("@file", "@anchor")):
            continue
        if line.startswith("|"):
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if cells and not set(cells[0]) <= set("-: "):
                table.append(cells)
            continue
        if table:
            lines.append(".TS\nlB rB lB\nl r lw(3.5i).\n" + "\n".join(
                "\t".join(inline(c) for c in row[:2]) + "\tT{\n" + inline(row[2]) + "\nT}"
                for row in table) + "\n.TE")
            table = []
        section = re.match(r"@section\s+\w+\s+(.*)", line)
        if section:
            lines.append(".SH " + section.group(1).upper())
            continue
        heading = re.match(r"@par\s+(.*)", line)
        if heading:
            lines.append(".SS " + heading.group(1))
            continue
        lines.append(line)
    text = "\n".join(l if l.startswith((".TS", ".SH", ".SS")) else
                     "\n".join(paragraph_lines(l)) if l.strip() else ".PP" for l in lines)
    # A definition list (<dl><dt>term</dt><dd>text</dd>) becomes tagged paragraphs.
    text = re.sub(r"\s*<dl>\s*", "\n", text)
    text = re.sub(r"\s*</dl>\s*", "\n.PP\n", text)
    text = re.sub(r"\s*<dt>(.*?)</dt>\s*", lambda m: "\n.TP\n\\fB" + m.group(1) + "\\fR\n", text,
                  flags=re.S)
    text = re.sub(r"<dd>(.*?)</dd>", lambda m: m.group(1).strip(), text, flags=re.S)
    name = header[:-2]
    return (f'.TH {name} 3 {date} "{version}" "Library Functions"\n.SH NAME\n'
            f"{name} \\- conventions of the functions of <{header}>\n.SH DESCRIPTION\n{text}\n")


def write_pages(header_path, outdir, date="2026-12-25", version="libqor_client 1.0.0"):
    with open(header_path, encoding="utf-8") as source:
        text = source.read()
    header = os.path.basename(header_path)
    os.makedirs(outdir, exist_ok=True)
    for old in os.listdir(outdir):
        if old.endswith(".3"):
            os.remove(os.path.join(outdir, old))
    names, bodies = [], {}
    # The file comment: the first /** block, after other comments.
    first = re.match(r"\s*(?:(?://[^\n]*|/\*(?!\*).*?\*/)\s*)*/\*\*(.*?)\*/", text, re.S)
    if first:
        with open(os.path.join(outdir, header[:-2] + ".3"), "w", encoding="utf-8") as out:
            out.write(overview(first.group(1), header, date, version))
    for match in DECLARATION.finditer(text):
        body, prototype, name = match.group(1), match.group(2), match.group(3)
        if "@file" in body or prototype.lstrip().startswith("typedef"):
            continue
        names.append(name)
        bodies[name] = body
        with open(os.path.join(outdir, name + ".3"), "w", encoding="utf-8") as out:
            out.write(page(name, prototype, body, header, date, version))
    return text, names, bodies


def words(text):
    """The words of a text, without markup: what a page must keep of its comment."""
    text = re.sub(r"\\f[BIRP]|\\-|\\e|\\&", lambda m: "-" if m.group(0) == "\\-" else "", text)
    text = re.sub(r"@ref\s+\w+|@\w+(\[\w+\])?", " ", text)
    return set(re.findall(r"[A-Za-z_][A-Za-z_0-9]{2,}", text))


def check(text, names, outdir, bodies=None, expected=None):
    problems = []
    if expected is not None and len(names) != expected:
        problems.append(f"{len(names)} function pages, expected {expected}")
    declared = set(re.findall(r"^\w[\w \*]*?\b((?:qor|_zav|string)_?\w*)\s*\(", text, re.M))
    for name in sorted(declared - set(names)):
        problems.append(f"{name}: declared without a documentation comment, so no page")
    for name in names:
        with open(os.path.join(outdir, name + ".3"), encoding="utf-8") as page_file:
            content = page_file.read()
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "RETURN VALUE", "ERRORS", "SEE ALSO"):
            if f".SH {section}\n" not in content:
                problems.append(f"{name}.3: no {section} section")
        # A page cut short loses the words after the cut.
        lost = words("\n".join(comment_lines(bodies[name]))) - words(content) if bodies else set()
        if lost:
            problems.append(f"{name}.3: the comment's {', '.join(sorted(lost))} missing from the page")
    if shutil.which("groff"):
        for page_name in sorted(os.listdir(outdir)):
            rendered = subprocess.run(["groff", "-man", "-t", "-Tutf8", "-ww", "-z",
                                       os.path.join(outdir, page_name)],
                                      capture_output=True, text=True, check=False)
            if rendered.returncode != 0 or rendered.stderr:
                problems.append(f"{page_name}: groff: {rendered.stderr.strip()}")
    return problems


def main(argv):
    checking = argv[1:2] == ["--check"]
    args = argv[2:] if checking else argv[1:]
    expected = None
    if checking and args[:1] and args[0].startswith("--expect="):
        expected = int(args.pop(0).split("=", 1)[1])
    if len(args) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    text, names, bodies = write_pages(args[0], args[1])
    if not checking:
        return 0
    problems = check(text, names, args[1], bodies, expected)
    for problem in problems:
        print(problem, file=sys.stderr)
    print(f"{len(names)} function pages" + (f", {len(problems)} problems" if problems else ""))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
