"""Texts that name the user's system say what is true on the system the
build is for: a Linux build names its own runtime folder and no Windows
version; every other platform keeps the words given for it.

The folder named is the runtime folder in the install folder the host
sent as the configuration's root (tests/host: the root follows
XDG_DATA_HOME, set or unset, and is what the configuration carries)."""

import pytest

import loader_module

MAC_133 = ("Error 133: The downloaded Python did not pass its check. Delete the runtime folder "
           "(Windows: %LOCALAPPDATA%\\Orvik\\runtime, Mac: ~/Library/Application Support/Orvik/runtime) "
           "and start Orvik again; if it repeats, download Orvik again.")
MAC_134 = ("Error 134: Python or its libraries could not be unpacked. You need Windows 10 version 1803 "
           "or newer and free disk space; an antivirus may be blocking it.")
LINUX_133 = ("Error 133: The downloaded Python did not pass its check. Delete the runtime folder "
             "(Windows: %LOCALAPPDATA%\\Orvik\\runtime, Mac: ~/Library/Application Support/Orvik/runtime, "
             "Linux: {root}/runtime) and start Orvik again; if it repeats, download Orvik again.")
LINUX_134 = ("Error 134: Python or its libraries could not be unpacked. You need free disk space; "
             "a security tool may be blocking it.")


@pytest.mark.parametrize("platform,text_133,text_134", [
    ("mac", MAC_133, MAC_134),
    ("linux-x86_64", LINUX_133, LINUX_134),
    ("linux-aarch64", LINUX_133, LINUX_134),
    ("windows", MAC_133, MAC_134),
])
@pytest.mark.parametrize("root", ["/home/someone/.local/share/Orvik", "/srv/data home/Orvik"])
def test_the_explanations_name_the_users_system(platform, text_133, text_134, root):
    loader = loader_module.load("orvik_loader_words", loader_module.baked_path())
    loader.ROOT = root
    loader.CONFIG["platform"] = platform
    assert loader.explain("133") == text_133.format(root=root)
    assert loader.explain("134") == text_134
