"""What Orca said, read from its debug log, and judged against a step."""

import pytest

from transcript import Words, judge, utterances

LOG = """\
10:43:32.100000 - EVENT MANAGER: focus: for [push button | Install Python]
10:43:32.200000 - SPEECH OUTPUT: 'Python 3.13 panel.'{'established': False}
10:43:32.300000 - SPEECH OUTPUT: 'tab ' {'established': False}
10:43:32.400000 - SPEECH OUTPUT: 'Orvik's own folder' voice=uppercase{'average-pitch': 5.6}
10:43:32.500000 - SPEECH OUTPUT: 'two
                  lines'{}
10:43:32.600000 - SPEECH OUTPUT: ''{}
10:43:32.700000 - BRAILLE: Line 0: 'x'
"""


def test_utterances_keep_quotes_and_line_breaks_and_drop_the_voice():
    assert utterances(LOG.splitlines(True)) == [
        "Python 3.13 panel.", "tab ", "Orvik's own folder", "two\nlines", ""]


SAID = ["tab ", "Python 3.13 panel.", "Install Python push button.", "Not installed.", "tab "]


@pytest.mark.parametrize("words, said, done, wrong, missing", [
    # In order, several in one utterance or across them; later ones left over.
    (Words(heard=("Python 3.13", "Install Python", "Not installed")), SAID, True, "", ""),
    (Words(heard=("Install", "Python push")), SAID, True, "", ""),
    # Still waiting for what has not come; what the last word closed is wrong.
    (Words(heard=("Install Python", "Check again")), SAID, False, "", "'Check again'"),
    (Words(heard=("Check again", "Not installed")), SAID, False, "'Not installed' said before", ""),
    # Any of a tuple will do.
    (Words(heard=(("Downloading", "Installing"), "Installed")), ["Installing Python...", "Installed"], True, "", ""),
    # What comes at one moment with the rest may come before or after it.
    (Words(heard=("Installed",), also=("Install the libraries",)),
     ["Install the libraries push button.", "notification Installed."], True, "", ""),
    (Words(heard=("Installed",), also=("Continue",)), ["notification Installed."], False, "", "'Continue'"),
    # Forbidden words and empty utterances break the step, even while waiting.
    (Words(heard=("Not installed",), not_heard=("filler",)), ["filler", "Not installed"], False, "heard", ""),
    (Words(heard=("Check again",)), ["tab ", " ", "Check again"], False, "an empty utterance", ""),
    (Words(heard=("Check again",)), ["Check again", ""], True, "", ""),
    # Paced: so many and no more.
    (Words(heard=("Installed",), at_most=(("Downloading", 2),)),
     ["Downloading 1", "Downloading 2", "Downloading 3", "Installed"], False, "said 3 times", ""),
])
def test_judge(words, said, done, wrong, missing):
    verdict = judge(words, said)
    assert verdict.done == done
    assert wrong in verdict.wrong and bool(wrong) == bool(verdict.wrong)
    assert verdict.missing == missing


def test_a_step_takes_the_utterances_up_to_its_last_word():
    assert judge(Words(heard=("Install Python",)), SAID).used == 3
    assert judge(Words(heard=("Python 3.13",), also=("Not installed",)), SAID).used == 4
