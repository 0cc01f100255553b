"""What the benchmark reports share: their data files, medians and ratios, plots, and the sections of
bench/RESULTS.md.

Each benchmark mode writes the sections it measured and leaves the others as they stand; a section runs
from its '## ' title to the next title or to a marked section (<!-- section: ... --> to
<!-- /section -->), which a script outside bench/run keeps whole.

    benchlib.py splice-marked RESULTS_MD SECTION_FILE   puts a marked section in place (or at the end)
"""
import os
import re
import statistics
import subprocess
import sys

TCK = os.sysconf("SC_CLK_TCK")
MARKED = re.compile(r"<!-- section: .*? -->\n.*?<!-- /section -->\n", re.S)
NAN = float("nan")


# ---- data ----
def read_tsv(path, width=None):
    """The rows of a tab-separated file, blank lines left out (and rows of another width, if given);
    none if it is not there."""
    if not os.path.exists(path):
        return []
    rows = [l.rstrip("\n").split("\t") for l in open(path) if l.strip()]
    return [r for r in rows if width is None or len(r) == width]


def number(text):
    """A float; NaN for an empty field (a run that printed nothing)."""
    return float(text) if text else NAN


# ---- figures ----
def div(a, b):
    return a / b if b else NAN


def per_request(ticks, requests, scale):
    """CPU time in ticks over a number of requests, in seconds times `scale`; NaN for no requests."""
    n = number(requests) if isinstance(requests, str) else requests
    return int(ticks) / TCK / n * scale if n == n and n > 0 else NAN


def median_range(values, fmt=".0f"):
    """"median (lowest-highest)"."""
    return f"{statistics.median(values):{fmt}} ({min(values):{fmt}}-{max(values):{fmt}})"


def gnuplot(script):
    subprocess.run(["gnuplot", "-e", script], check=True)


def goal_row(goal, measured, met):
    """A row of a goals table; met None: a figure without a bound."""
    return f"| {goal} | {measured} | {'-' if met is None else 'yes' if met else 'no'} |"


# ---- RESULTS.md ----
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


def marked_sections(path):
    """The marked sections of the RESULTS.md at `path`, each whole."""
    return MARKED.findall(open(path).read()) if os.path.exists(path) else []


def unmarked(text):
    """RESULTS.md's text without its marked sections."""
    return MARKED.sub("", text)


def splice_marked(path, section):
    """Puts a marked section in place of the one with the same marker, or at the end."""
    text = open(path).read() if os.path.exists(path) else ""
    marker = section.split("\n", 1)[0]
    pattern = re.compile(re.escape(marker) + r"\n.*?<!-- /section -->\n", re.S)
    if pattern.search(text):
        text = pattern.sub(lambda m: section, text)
    else:
        text = text.rstrip("\n") + "\n\n" + section
    with open(path, "w") as f:
        f.write(text)


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] != "splice-marked":
        sys.exit(__doc__)
    splice_marked(sys.argv[2], open(sys.argv[3]).read())
