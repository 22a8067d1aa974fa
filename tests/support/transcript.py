"""What a screen reader said, and whether it said what a step should make
it say. Pure: the utterances come from the SPEECH OUTPUT lines of Orca's
debug log, and a step's words are judged on the utterances heard since
the step began."""

import re
from dataclasses import dataclass

# "10:43:32.817516 - SPEECH OUTPUT: 'Check again push button'{...}": the
# words between the quotes, then the voice's name and settings, if any.
# An utterance with line breaks goes on over lines indented by 18 spaces.
_SPEECH = re.compile(r"SPEECH OUTPUT: '(.*?)'(?: voice=\w+)?\s*(?:\{.*\})?$", re.S)
_CONTINUED = " " * 18
_MARK = "SPEECH OUTPUT: '"


def utterances(lines):
    """The utterances in debug-log lines, in order."""
    said, pending = [], None
    for line in lines:
        line = line.rstrip("\r\n")
        if pending is not None and line.startswith(_CONTINUED):
            pending += "\n" + line[len(_CONTINUED):]
            continue
        if pending is not None:
            said.append(_words(pending))
            pending = None
        start = line.find(_MARK)
        if start >= 0:
            pending = line[start:]
    if pending is not None:
        said.append(_words(pending))
    return said


def _words(line):
    found = _SPEECH.match(line)
    return found.group(1) if found else line[len(_MARK):]


@dataclass(frozen=True)
class Words:
    """What a step must make the screen reader say: `heard`, substrings in
    this order (several may come in one utterance; a tuple of substrings
    in place of one means any of them); `also`, substrings that must
    come too, before or after those (what two things say at one moment
    comes in either order); `not_heard`, substrings no utterance may hold; `at_most`, (substring, count) pairs
    for what may be said but not over and over. An empty utterance is
    never right. Anything else it says is ignored."""
    heard: tuple = ()
    also: tuple = ()
    not_heard: tuple = ()
    at_most: tuple = ()


@dataclass(frozen=True)
class Verdict:
    done: bool          # everything in `heard` came
    wrong: str = ""     # why the utterances so far break the step, if they do
    used: int = 0       # how many utterances the step took, when done
    missing: str = ""   # the first substring still awaited, when not done


def judge(words, said):
    """The verdict on utterances `said` since a step began. Only the
    utterances up to the last one `heard` needs count against the step;
    those after it belong to whatever comes next. The last of `heard`
    ends the step: once it is said, what should have come before it can
    no longer come in order."""
    index, offset = 0, 0
    for number, wanted in enumerate(words.heard):
        found = _first(wanted, said, index, offset)
        if found is None:
            waiting = _verdict(words, said, len(said), missing=_name(wanted))
            last = words.heard[-1]
            if not waiting.wrong and number < len(words.heard) - 1 and _first(last, said, index, offset):
                return Verdict(False, wrong="%s said before %s" % (_name(last), _name(wanted)))
            return waiting
        index, offset = found
    used = index + 1 if words.heard else 0
    for wanted in words.also:
        found = _first(wanted, said, 0, 0)
        if found is None:
            return _verdict(words, said, len(said), missing=_name(wanted))
        used = max(used, found[0] + 1)
    return _verdict(words, said, used if words.heard or words.also else len(said))


def _first(wanted, said, index, offset):
    """Where the first of `wanted` (a substring, or a tuple of substrings
    any of which will do) ends in `said`, from utterance `index` at
    `offset` on: (utterance, offset after it), or None."""
    choices = (wanted,) if isinstance(wanted, str) else wanted
    while index < len(said):
        ends = [said[index].find(c, offset) + len(c) for c in choices if said[index].find(c, offset) >= 0]
        if ends:
            return index, min(ends)
        index, offset = index + 1, 0
    return None


def _name(wanted):
    return repr(wanted) if isinstance(wanted, str) else " or ".join(map(repr, wanted))


def _verdict(words, said, used, missing=""):
    span = said[:used]
    for utterance in span:
        if not utterance.strip():
            return Verdict(False, wrong="an empty utterance")
        for unwanted in words.not_heard:
            if unwanted in utterance:
                return Verdict(False, wrong="heard %r" % utterance)
    for text, most in words.at_most:
        count = sum(text in utterance for utterance in span)
        if count > most:
            return Verdict(False, wrong="%r said %d times (at most %d)" % (text, count, most))
    if missing:
        return Verdict(False, missing=missing)
    return Verdict(True, used=used)
