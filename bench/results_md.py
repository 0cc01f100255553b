"""Sections of bench/RESULTS.md. Each benchmark mode writes the sections it measured and leaves the
others as they stand; a section runs from its '## ' title to the next title or to the marker of a
section another script keeps (<!-- section: ... -->)."""
import os


def _bounds(lines, title):
    if title not in lines:
        return None
    start = lines.index(title)
    end = next((i for i in range(start + 1, len(lines))
                if lines[i].startswith("## ") or lines[i].startswith("<!-- section:")), len(lines))
    return start, end


def current(path, title):
    """The section as it stands in the RESULTS.md at `path`, one string; empty if it has none."""
    if not os.path.exists(path):
        return ""
    lines = open(path).read().split("\n")
    found = _bounds(lines, title)
    return "\n".join(lines[found[0]:found[1]]).rstrip() + "\n" if found else ""


def splice(path, section, before_goals=True):
    """Puts `section` (text or lines, starting with its '## ' title) in place of the same-titled one
    of the RESULTS.md at `path`; a new one goes before the goals (or at the end, if not
    `before_goals` or there are none)."""
    text = section if isinstance(section, str) else "\n".join(section)
    new = text.rstrip("\n").split("\n") + [""]
    old = open(path).read() if os.path.exists(path) else "# Benchmark results\n"
    lines = old.rstrip("\n").split("\n")
    found = _bounds(lines, new[0].strip())
    if found:
        start, end = found
    elif before_goals and "## Goals" in lines:
        start = end = lines.index("## Goals")
    else:
        lines.append("")
        start = end = len(lines)
    lines[start:end] = new
    with open(path, "w") as f:
        f.write("\n".join(lines).rstrip("\n") + "\n")
