#!/usr/bin/env python3
"""Writes a manual page from the texts it documents, so that the page cannot
say something else than they do.

    manpage.py tool PAGE.md PROGRAM README.md VERSION OUTPUT
        A program's page: SYNOPSIS, DESCRIPTION, OPTIONS, EXIT STATUS and
        DIAGNOSTICS (the lines it prints on standard error) come from what
        PROGRAM --help prints, EXAMPLES from the README's runnable (sh)
        blocks that call the program, each whole, everything else from PAGE.md.
    manpage.py library PAGE.md HEADER.h README.md VERSION OUTPUT
        A library page: SYNOPSIS from the header's declarations, DESCRIPTION
        from the bullet lists of the README's section that PAGE.md names (a
        subsection for each "**term**:"), EXAMPLES from the C program in that
        section, everything else from PAGE.md.

PAGE.md is a small Markdown file: "# NAME(SECTION) summary" first, then
"## HEADING" sections whose text is added after what the generated part puts
under the same heading; "Description-from: README heading" and
"Example-from: file name, ..." lines set where a library page's texts come from,
"Also: NAME, ..." the other names the page documents. An OUTPUT that ends in
.gz is written compressed, as Debian installs manual pages. The footer's date
is SOURCE_DATE_EPOCH's, else the last commit's.
"""
import gzip
import os
import re
import subprocess
import sys
import time

ORDER = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "RETURN VALUE", "EXIT STATUS",
         "ENVIRONMENT", "FILES", "DIAGNOSTICS", "NOTES", "EXAMPLES", "SEE ALSO"]


# ------------------------------------------------------------ roff text
def escape(text):
    """Plain text as roff: backslashes shown, a number kept on the line of its
    unit ("510 s")."""
    return re.sub(r"(?<=\d) (?=(?:s|ms|KiB|MiB|bytes)\b)", "\\ ", text.replace("\\", "\\e"))


def safe_line(line):
    return "\\&" + line if line[:1] in (".", "'") else line


def code_text(text):
    """Text to be typed: backslashes, hyphens and quotes as the characters a
    shell wants, not as typographic dashes and quotes."""
    return text.replace("\\", "\\e").replace("-", "\\-").replace("'", "\\(aq").replace("`", "\\(ga")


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
    """Markdown bullets; a leading "**term**:", "`term`:" or "`a`, `b`:" becomes the tag."""
    items = []
    for line in lines:
        if line.startswith("- "):
            items.append(line[2:])
        elif items:
            items[-1] += "\n" + line.strip()
    out = []
    for item in items:
        term = re.match(r"((?:\*\*[^*]+\*\*|`[^`]+`)(?:, `[^`]+`)*): ?(.*)", item, re.S)
        if term:
            out.append(".TP\n" + safe_line(inline(term.group(1))) + "\n" + fill(term.group(2)))
        else:
            out.append(".IP \\(bu 2\n" + fill(item))
    return out


# ------------------------------------------------------------ --help text
# A heading at the margin: "Options:" (with its list below it) or a line in
# capitals such as "EXIT STATUSES" or "VERBOSE LINES (standard error)".
CAPITALS = re.compile(r"[A-Z][A-Z0-9 ,'/-]*[A-Z](\s*\([^)]*\))?")


def section_of(title):
    """The page's section for a heading of the help."""
    for pattern, section in ((r"option", "OPTIONS"), (r"\bexit", "EXIT STATUS"), (r"example", "EXAMPLES"),
                             (r"environment", "ENVIRONMENT"), (r"^files?$", "FILES"),
                             (r"verbose|diagnostic|message", "DIAGNOSTICS")):
        if re.search(pattern, title, re.I):
            return section
    return "DESCRIPTION"


def indent_of(line):
    return len(line) - len(line.lstrip())


# The placeholders of the usage lines (NAME, COMMAND, SECONDS), which the
# help's prose uses too: set in italics there, as in the synopsis.
placeholders = set()


def help_text(text):
    """A line of the help's prose as roff: options in bold, written with the
    minus sign that a shell wants, placeholders in italics."""
    out = re.sub(r"(?<![\w-])(--?[A-Za-z][\w-]*)", lambda m: "\\fB" + code_text(m.group(1)) + "\\fR", escape(text))
    if placeholders:
        words = "|".join(sorted(map(re.escape, placeholders), key=len, reverse=True))
        out = re.sub(r"(?<![\w\\-])(" + words + r")(?!\w)", r"\\fI\1\\fR", out)
    return out


def help_lines(lines):
    return "\n".join(safe_line(help_text(line.strip())) for line in lines if line.strip())


def heading_lines(lines):
    """How many of a block's first lines are a heading at the margin (0: none).

    A heading is a line in capitals, whose parenthesis may run on over further
    lines at the margin, or a line that ends in ":" with an indented list below."""
    if lines[0][:1].isspace():
        return 0
    if re.match(r"[A-Z][A-Z0-9 ,'/-]*[A-Z]\s*\(", lines[0]):
        text = ""
        for count, line in enumerate(lines, 1):
            if line[:1].isspace():
                break
            text = (text + " " + line.strip()).strip()
            if CAPITALS.fullmatch(text):
                return count
    elif CAPITALS.fullmatch(lines[0].strip()):
        return 1
    if lines[0].rstrip().endswith(":") and len(lines) > 1 and lines[1][:1].isspace():
        return 1
    return 0


def sentence_case(title, keep):
    """A heading in capitals as a page's subsection writes it: "THE COMMAND"
    as "The COMMAND" when COMMAND is a word the help writes in capitals."""
    words = title.split(" ")
    out = []
    for i, word in enumerate(words):
        if word in keep or not word.isupper():
            out.append(word)
        else:
            out.append(word.capitalize() if i == 0 else word.lower())
    return " ".join(out)


def parse_help(text, generated):
    blocks = [block.splitlines() for block in re.split(r"\n\s*\n", text.strip("\n"))]
    # The words the help writes in capitals outside its headings (placeholders
    # such as NAME, names such as JSON) keep their capitals in a subsection's title.
    keep = set(re.findall(r"\b[A-Z][A-Z0-9_]+\b",
                          "\n".join("\n".join(lines[heading_lines(lines):]) for lines in blocks)))
    title = None  # the heading that the indented blocks below belong to
    headed = False  # whether a heading came yet: margin prose after one is a note
    for lines in blocks:
        usage = re.match(r"(?i)usage:\s*(.*)", lines[0])
        if usage:
            synopsis = [usage.group(1)]
            rest = lines[1:]
            while rest and re.match(r"\s+\S", rest[0]) and not re.match(r"\s+-", rest[0]):
                synopsis.append(rest.pop(0).strip())
            generated["SYNOPSIS"] += [synopsis_line(line) for line in synopsis]
            for line in synopsis:
                placeholders.update(word.rstrip(".") for word in re.findall(r"[\w.]+", line)
                                    if re.fullmatch(r"[A-Z][A-Z0-9_]*(\.\.\.)?", word))
            lines = rest
            if not lines:
                continue
        count = heading_lines(lines)
        if count:
            title = " ".join(line.strip() for line in lines[:count]).rstrip(":")
            headed = True
            lines = lines[count:]
            if not lines:
                continue
        elif not lines[0][:1].isspace():
            title = None
        if all(line[:1].isspace() for line in lines):
            out = generated["DESCRIPTION"]
            section = "DESCRIPTION"
            if title:
                name, aside = re.fullmatch(r"(.*?)\s*(?:\((.*)\))?", title).groups()
                section = section_of(name)
                out = generated[section]
                out.extend(heading_text(name, aside, section, keep))
            out.extend(help_block(lines, section))
            continue
        # Prose at the margin; a line that begins "Exit status" starts that
        # section's paragraph.
        split = next((i for i, line in enumerate(lines) if re.match(r"(?i)exit status", line)), len(lines))
        if split < len(lines):
            generated["EXIT STATUS"].extend(exit_statuses(lines[split:]))
        if split:
            generated["NOTES" if headed else "DESCRIPTION"].append(
                ".PP\n" + help_lines(lines[:split]))


def exit_statuses(lines):
    """A line "Exit status: 0 done, 1 failed, 64 wrong usage." as the list of
    statuses a page gives; other text as it is."""
    text = " ".join(line.strip() for line in lines)
    listed = re.fullmatch(r"(?i)exit status(?:es)?:\s*(.*?)\.?", text)
    items = re.split(r",\s*(?=\d+\s)", listed.group(1)) if listed else []
    if not items or not all(re.fullmatch(r"\d+\s+\S.*", item) for item in items):
        return [".PP\n" + help_lines(lines)]
    return [".TP\n" + "\\fB" + item.split(None, 1)[0] + "\\fR\n" + safe_line(help_text(item.split(None, 1)[1]))
            for item in items]


def heading_text(name, aside, section, keep):
    """What a heading of the help becomes on the page: a subsection of the
    description, or, when it goes to a section of another name ("VERBOSE
    LINES" to DIAGNOSTICS), a paragraph that says what the list below is; a
    parenthesis after the heading's words is said in that paragraph."""
    if section == "DESCRIPTION":
        out = ['.SS "' + escape(sentence_case(name, keep)) + '"']
        if aside:
            out.append(".PP\n" + safe_line(help_text(aside[:1].upper() + aside[1:].rstrip(".") + ".")))
        return out
    names_section = any(word.lower().startswith(section.split()[0].lower()[:5]) for word in name.split())
    if names_section and not aside:
        return []
    lead = "" if names_section else sentence_case(name, keep)
    if aside:
        lead = (lead + " (" + aside + ")").strip() if lead else aside[:1].upper() + aside[1:]
    return [".PP\n" + safe_line(help_text(lead + ":"))]


def help_block(lines, section):
    """An indented block: a list of terms, prose with examples, or lines as they are."""
    base = min(indent_of(line) for line in lines)
    entries = []  # [first line, deeper lines]
    for line in lines:
        if indent_of(line) <= base or not entries:
            entries.append([line.strip(), []])
        else:
            entries[-1][1].append(line.strip())
    if section == "DIAGNOSTICS":
        # Messages, one a line; with text below them, each message is a term.
        if not any(deeper for _, deeper in entries):
            return [verbatim([first for first, _ in entries])]
        return [".TP\n" + safe_line(help_term(first)) + "\n" + help_lines(deeper)
                for first, deeper in entries]
    if section != "EXAMPLES" and any(re.search(r"\S\s{2,}\S", first) or deeper for first, deeper in entries):
        out = []
        for first, deeper in entries:
            parts = re.split(r"\s{2,}", first, maxsplit=1)
            out.append(".TP\n" + safe_line(help_term(parts[0])) + "\n" + help_lines(parts[1:] + deeper))
        return out
    out = []
    prose = []
    for first, deeper in entries:
        prose.append(first)
        if deeper:
            out.extend(prose_or_lines(prose))
            prose = []
            out.append(verbatim(deeper))
    out.extend(prose_or_lines(prose))
    return out


def prose_or_lines(lines):
    """Lines that run on as a paragraph are filled; short ones stay lines."""
    if not lines:
        return []
    if all(len(line) >= 50 for line in lines[:-1]):
        return [".PP\n" + help_lines(lines)]
    return [".PP\n.nf\n" + help_lines(lines) + "\n.fi"]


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
    """The README's blocks that run the program, whole, as a user types them:
    the lines around its commands (waiting for a holder, "wait" for a job in
    the background) are what make them run as the README says they do. The
    build's folder before the program's name is left out."""
    runs = re.compile(r"(?:[^\s/]\S*/)?" + re.escape(program) + r"(\s|$)")
    build_path = re.compile(r"(?<![\w/.-])(?:[\w.-]+/)+(?=" + re.escape(program) + r"(\s|$))")
    return [[build_path.sub("", line) for line in block]
            for block in readme_blocks(readme) if any(runs.match(line.strip()) for line in block)]


def library_example(section, file_name):
    """The program that the README's section writes to file_name."""
    match = re.search(r"cat > \S*" + re.escape(file_name) + r" <<'EOF'\n(.*?)\nEOF\n", section, re.S)
    if not match:
        sys.exit(f"README.md: no example program written to {file_name}")
    return match.group(1).split("\n")


def library_description(section):
    """The section's bullet lists, what a caller must know, one subsection a
    term ("**Threads**: the mutex belongs ..." as "Threads", then "The mutex
    belongs ...")."""
    text = re.sub(r"^```.*?^```\n?", "", section, flags=re.M | re.S)
    lists = re.findall(r"^- .*?(?=\n\s*\n(?! )|\Z)", text, re.M | re.S)
    if not lists:
        sys.exit("README.md: the library's section has no bullet list")
    out = []
    for block in lists:
        for item in re.split(r"\n(?=- )", block):
            term = re.match(r"- \*\*([^*]+)\*\*: ?(.*)", item, re.S)
            if not term:
                out.extend(bullets(item.splitlines()))
                continue
            body = term.group(2)
            out.append('.SS "' + escape(term.group(1)) + '"')
            out.append(".PP\n" + fill(body[:1].upper() + body[1:]))
    return out


def header_synopsis(header):
    """The declarations as a C page writes them: types bold, parameter names
    italic, and a long one's parameters one a line under the first."""
    out = [".nf", ".B #include <TQUtilities/TQUtilities.h>", ".PP"]
    for match in re.finditer(r"^TQ_EXTERN\((.+?)\) (\w+)\((.*?)\);", header, re.M):
        opening = f"{match.group(1)} {match.group(2)}("
        parameters = [p.strip() for p in match.group(3).split(",")]
        one_line = len(opening + ", ".join(parameters) + ");") <= 72
        lines = [[opening]]  # each line's words, bold and italic in turn

        def bold(text):
            if len(lines[-1]) % 2:
                lines[-1][-1] += text
            else:
                lines[-1].append(text)

        for i, parameter in enumerate(parameters):
            if i and one_line:
                bold(", ")
            elif i:
                bold(",")
                lines.append([" " * len(opening)])
            named = re.fullmatch(r"(.*?[\s*])(\w+)", parameter)
            kind, word = (named.group(1), named.group(2)) if named else (parameter, "")
            bold(re.sub(r"(\w)\*", r"\1 *", kind))
            if word:
                lines[-1].append(word)
        bold(");")
        for words in lines:
            out.append((".BI " if len(words) > 1 else ".B ") + " ".join('"' + w + '"' for w in words))
    out.append(".fi")
    if len(out) == 4:
        sys.exit("the header declares no TQ_EXTERN functions")
    return out


# ------------------------------------------------------------ the page
def page_date():
    """The date in the page's footer: SOURCE_DATE_EPOCH's when it is set (as
    package builds set it), else that of the tree's last commit, else today's;
    the same tree gives the same page."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch and epoch.isdigit():
        return time.strftime("%Y-%m-%d", time.gmtime(int(epoch)))
    try:
        found = subprocess.run(["git", "log", "-1", "--format=%cs"], cwd=os.path.dirname(os.path.abspath(__file__)),
                               capture_output=True, text=True, timeout=10)
        if found.returncode == 0 and re.fullmatch(r"\d{4}-\d\d-\d\d", found.stdout.strip()):
            return found.stdout.strip()
    except (OSError, subprocess.SubprocessError):
        pass
    return time.strftime("%Y-%m-%d", time.gmtime())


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
            generated["EXAMPLES"].append(".PP\nAs the README runs them:")
            generated["EXAMPLES"].extend(verbatim(block) for block in examples)
    else:
        generated["SYNOPSIS"] = header_synopsis(source)
        part = readme_section(readme, settings.get("Description-from", ""))
        generated["DESCRIPTION"] = library_description(part)
        languages = {".c": "C", ".cpp": "C++", ".cc": "C++", ".py": "Python"}
        for file_name in settings.get("Example-from", "").split(","):
            file_name = file_name.strip()
            if file_name:
                language = languages.get(file_name[file_name.rfind("."):], "")
                generated["EXAMPLES"].append(".PP\n" + ("A program in " + language if language else "A program") +
                                             " (\\fB" + code_text(file_name) + "\\fR):")
                generated["EXAMPLES"].append(verbatim(library_example(part, file_name)))
    generated["NAME"] = [", ".join(code_text(n) for n in names) + " \\- " + escape(summary)]
    for heading, body in extra.items():
        generated.setdefault(heading, []).extend(body)

    title = "TQUtilities Manual" if kind == "library" else "User Commands"
    # Identifiers, paths and placeholders are not broken at hyphenation points,
    # and lines are not justified: a long one left whole would spread the
    # words of its line apart.
    page = [f'.TH {name.upper()} {section} {page_date()} "TQUtilities {version}" "{title}"', ".nh", ".ad l"]
    for heading in ORDER + [h for h in generated if h not in ORDER]:
        body = generated.get(heading)
        if body:
            page.append(f'.SH "{heading}"' if " " in heading else f".SH {heading}")
            page.extend(body)
    text = "\n".join(page) + "\n"
    # A .PP or .br right after a heading starts no new paragraph or line: leave it out.
    text = re.sub(r"(\.S[HS] [^\n]*\n)\.(PP|br)\n", r"\1", text)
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
