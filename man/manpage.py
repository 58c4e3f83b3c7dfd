#!/usr/bin/env python3
"""Writes a manual page from the texts it documents, so that the page cannot
say something else than they do.

    manpage.py tool PAGE.md PROGRAM README.md VERSION OUTPUT
        A program's page: SYNOPSIS, DESCRIPTION, OPTIONS and EXIT STATUS come
        from what PROGRAM --help prints, EXAMPLES from the README's runnable
        (sh) blocks that call the program, everything else from PAGE.md.
    manpage.py library PAGE.md HEADER.h README.md VERSION OUTPUT
        A library page: SYNOPSIS from the header's declarations, DESCRIPTION
        from the bullet lists of the README's section that PAGE.md names, EXAMPLES from the C
        program in that section, everything else from PAGE.md.

PAGE.md is a small Markdown file: "# NAME(SECTION) summary" first, then
"## HEADING" sections whose text is added after what the generated part puts
under the same heading; "Description-from: README heading" and
"Example-from: file name, ..." lines set where a library page's texts come from,
"Also: NAME, ..." the other names the page documents. An OUTPUT that ends in
.gz is written compressed, as Debian installs manual pages.
"""
import gzip
import subprocess
import re
import sys

ORDER = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "RETURN VALUE", "EXIT STATUS",
         "ENVIRONMENT", "FILES", "NOTES", "EXAMPLES", "SEE ALSO"]


# ------------------------------------------------------------ roff text
def escape(text):
    """Plain text as roff: backslashes shown, no line taken as a request."""
    return text.replace("\\", "\\e")


def safe_line(line):
    return "\\&" + line if line[:1] in (".", "'") else line


def code_text(text):
    return escape(text).replace("-", "\\-")


def inline(text):
    """The Markdown spans of the README and the page sources as roff fonts."""
    out = []
    pos = 0
    for match in re.finditer(r"`([^`]+)`|\*\*([^*]+)\*\*", text):
        out.append(escape(text[pos:match.start()]))
        if match.group(1) is not None:
            out.append("\\fB" + code_text(match.group(1)) + "\\fR")
        else:
            out.append("\\fB" + escape(match.group(2)) + "\\fR")
        pos = match.end()
    out.append(escape(text[pos:]))
    return "".join(out)


def fill(text):
    """A paragraph's words, one roff text line per source line."""
    return "\n".join(safe_line(inline(line.strip())) for line in text.splitlines() if line.strip())


def verbatim(lines):
    body = "\n".join(safe_line(code_text(line)) if line else "" for line in lines)
    return ".PP\n.nf\n.RS 4\n" + body + "\n.RE\n.fi"


def synopsis_line(line):
    """A usage line: the program and options in bold, placeholders in italics."""
    words = []
    for token in re.split(r"(\s+|[\[\]|{}])", line):
        if not token or token.isspace() or token in "[]|{}":
            words.append(code_text(token))
        elif token.startswith("-") or not words:
            words.append("\\fB" + code_text(token) + "\\fR")
        elif re.fullmatch(r"[A-Z][A-Z0-9_.]*(\.\.\.)?", token):
            words.append("\\fI" + code_text(token) + "\\fR")
        else:
            words.append(code_text(token))
    return ".br\n" + safe_line("".join(words).strip())


# ------------------------------------------------------------ page source
def read_page(path):
    text = open(path, encoding="utf-8").read()
    title = re.match(r"# (\S+)\((\d)\) (.+)", text)
    if not title:
        sys.exit(f"{path}: the first line must be '# NAME(SECTION) summary'")
    head = text.split("\n## ", 1)[0]
    settings = dict(re.findall(r"^([A-Z][A-Za-z-]+): (.+)$", head, re.M))
    sections = {}
    for match in re.finditer(r"^## ([^\n]+)\n(.*?)(?=^## |\Z)", text, re.M | re.S):
        sections[match.group(1).strip().upper()] = markdown(match.group(2))
    return title.group(1), title.group(2), title.group(3), settings, sections


def markdown(text):
    """Paragraphs, "- term: text" lists and indented code blocks as roff."""
    out = []
    for block in re.split(r"\n\s*\n", text.strip("\n")):
        lines = block.splitlines()
        if not lines:
            continue
        if all(line.startswith("    ") for line in lines):
            out.append(verbatim([line[4:] for line in lines]))
        elif lines[0].startswith("- "):
            out.extend(bullets(lines))
        else:
            out.append(".PP\n" + fill(block))
    return out


def bullets(lines):
    """Markdown bullets; a leading "**term**:" or "`term`:" becomes the tag."""
    items = []
    for line in lines:
        if line.startswith("- "):
            items.append(line[2:])
        elif items:
            items[-1] += "\n" + line.strip()
    out = []
    for item in items:
        term = re.match(r"(\*\*[^*]+\*\*|`[^`]+`): ?(.*)", item, re.S)
        if term:
            out.append(".TP\n" + safe_line(inline(term.group(1))) + "\n" + fill(term.group(2)))
        else:
            out.append(".IP \\(bu 2\n" + fill(item))
    return out


# ------------------------------------------------------------ --help text
def parse_help(text, generated):
    blocks = re.split(r"\n\s*\n", text.strip("\n"))
    for block in blocks:
        lines = block.splitlines()
        usage = re.match(r"(?i)usage:\s*(.*)", lines[0])
        if usage:
            synopsis = [usage.group(1)]
            rest = lines[1:]
            while rest and re.match(r"\s+\S", rest[0]) and not re.match(r"\s+-", rest[0]):
                synopsis.append(rest.pop(0).strip())
            generated["SYNOPSIS"] += [synopsis_line(line) for line in synopsis]
            lines = rest
            if not lines:
                continue
        title = None
        if not lines[0][:1].isspace() and lines[0].rstrip().endswith(":") and len(lines) > 1:
            title = lines[0].rstrip()[:-1]
            lines = lines[1:]
        if all(line[:1].isspace() for line in lines):
            items = help_items(lines)
            if title and re.search(r"(?i)\bexit", title):
                section = "EXIT STATUS"
            elif (title and re.search(r"(?i)option", title)) or all(t.startswith("-") for t, _ in items):
                section = "OPTIONS"
            else:
                section = "DESCRIPTION"
            out = generated[section]
            if title and section == "DESCRIPTION":
                out.append('.SS "' + escape(title) + '"')
            elif title and section == "EXIT STATUS":
                out.append(".PP\n" + fill(title + ":"))
            for term, description in items:
                out.append(".TP\n" + safe_line(help_term(term)) + "\n" + fill(description))
            continue
        # Prose; a line that begins "Exit status" starts that section's paragraph.
        paragraph = ([title + ":"] if title else []) + lines
        split = next((i for i, line in enumerate(paragraph) if re.match(r"(?i)exit status", line)), len(paragraph))
        for section, part in (("DESCRIPTION", paragraph[:split]), ("EXIT STATUS", paragraph[split:])):
            if part:
                generated[section].append(".PP\n" + "\n".join(safe_line(escape(line.strip())) for line in part))


def help_items(lines):
    """Indented "term  description" lines, descriptions continued further in."""
    items = []
    indent = len(lines[0]) - len(lines[0].lstrip())
    for line in lines:
        depth = len(line) - len(line.lstrip())
        if depth <= indent or not items:
            parts = re.split(r"\s{2,}", line.strip(), maxsplit=1)
            items.append([parts[0], parts[1] if len(parts) > 1 else ""])
        else:
            items[-1][1] += "\n" + line.strip()
    return items


def help_term(term):
    """An option or command term: literal words bold, placeholders italic."""
    words = []
    for word in re.split(r"(\s+|,\s*|[\[\]|=])", term):
        if not word or not word.strip() or word.strip() in ",[]|=":
            words.append(code_text(word))
        elif re.fullmatch(r"[A-Z][A-Z0-9_.]*(\.\.\.)?", word):
            words.append("\\fI" + code_text(word) + "\\fR")
        else:
            words.append("\\fB" + code_text(word) + "\\fR")
    return "".join(words)


# ------------------------------------------------------------ README
def readme_blocks(readme):
    """The README's runnable blocks (fenced as sh), each as a list of lines."""
    return [m.group(1).split("\n") for m in re.finditer(r"^```sh\n(.*?)\n```", readme, re.M | re.S)]


def readme_section(readme, heading):
    match = re.search(r"^## " + re.escape(heading) + r"\n(.*?)(?=^## |\Z)", readme, re.M | re.S)
    if not match:
        sys.exit(f"README.md has no section '## {heading}'")
    return match.group(1)


def tool_examples(readme, program):
    """The README's commands that run the program, as a user types them."""
    lines = []
    for block in readme_blocks(readme):
        for line in block:
            found = re.match(r"(?:\S*/)?" + re.escape(program) + r"(\s.*)?$", line.strip())
            if found:
                lines.append(program + (found.group(1) or ""))
    return lines


def library_example(section, file_name):
    """The program that the README's section writes to file_name."""
    match = re.search(r"cat > \S*" + re.escape(file_name) + r" <<'EOF'\n(.*?)\nEOF\n", section, re.S)
    if not match:
        sys.exit(f"README.md: no example program written to {file_name}")
    return match.group(1).split("\n")


def library_description(section):
    """The section's bullet lists: what a caller must know, term by term."""
    text = re.sub(r"^```.*?^```\n?", "", section, flags=re.M | re.S)
    lists = re.findall(r"^- .*?(?=\n\s*\n(?! )|\Z)", text, re.M | re.S)
    if not lists:
        sys.exit("README.md: the library's section has no bullet list")
    return [line for block in lists for line in bullets(block.splitlines())]


def header_synopsis(header):
    out = [".nf", ".B #include <TQUtilities/TQUtilities.h>", ".PP"]
    for match in re.finditer(r"^TQ_EXTERN\((.+?)\) (\w+)\((.*?)\);", header, re.M):
        out.append(f".BI \"{match.group(1)} {match.group(2)}(\" \"{match.group(3)}\" \");\"")
    out.append(".fi")
    if len(out) == 4:
        sys.exit("the header declares no TQ_EXTERN functions")
    return [re.sub(r"(\w)\*", r"\1 *", line) for line in out]


# ------------------------------------------------------------ the page
def main():
    if len(sys.argv) != 7 or sys.argv[1] not in ("tool", "library"):
        sys.exit(__doc__)
    kind, page_path, source_path, readme_path, version, output = sys.argv[1:]
    name, section, summary, settings, extra = read_page(page_path)
    if kind == "tool":
        source = subprocess.run([source_path, "--help"], capture_output=True, text=True, check=True).stdout
        name_of_program = source_path
    else:
        source = open(source_path, encoding="utf-8").read()
        name_of_program = None
    readme = open(readme_path, encoding="utf-8").read()
    generated = {heading: [] for heading in ORDER}
    names = [name] + [n.strip() for n in settings.get("Also", "").split(",") if n.strip()]
    if kind == "tool":
        parse_help(source, generated)
        if not generated["SYNOPSIS"]:
            sys.exit(f"{name_of_program} --help printed no usage line")
        examples = tool_examples(readme, name)
        if examples:
            generated["EXAMPLES"].append(verbatim(examples))
    else:
        generated["SYNOPSIS"] = header_synopsis(source)
        part = readme_section(readme, settings.get("Description-from", ""))
        generated["DESCRIPTION"] = library_description(part)
        for file_name in settings.get("Example-from", "").split(","):
            if file_name.strip():
                generated["EXAMPLES"].append(verbatim(library_example(part, file_name.strip())))
    generated["NAME"] = [", ".join(code_text(n) for n in names) + " \\- " + escape(summary)]
    for heading, body in extra.items():
        generated.setdefault(heading, []).extend(body)

    title = "TQUtilities Manual" if kind == "library" else "User Commands"
    page = [f'.TH {name.upper()} {section} "" "TQUtilities {version}" "{title}"']
    for heading in ORDER + [h for h in generated if h not in ORDER]:
        body = generated.get(heading)
        if body:
            page.append(f'.SH "{heading}"' if " " in heading else f".SH {heading}")
            page.extend(body)
    text = "\n".join(page) + "\n"
    # A .PP right after a heading starts no new paragraph: leave it out.
    text = re.sub(r"(\.S[HS] [^\n]*\n)\.PP\n", r"\1", text)
    data = text.encode("utf-8")
    if output.endswith(".gz"):
        # No name and no time in the header: the same page gives the same file.
        with open(output, "wb") as raw, gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=0) as out:
            out.write(data)
    else:
        with open(output, "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
