"""The layout of a published site: publish writes it, nginx serves it.

    SITE/current      link to the release being served
    SITE/previous     link to the one before it, kept for requests that
                      were in flight when the link switched
    SITE/releases/ID/
        core/PLATFORM.tar.gz          the core archive
        core/PLATFORM.json            its manifest's exact bytes
        core/PLATFORM.sig             the signature over them
        core/PLATFORM.x-manifest      the X-Manifest header's value
        core/PLATFORM.x-signature     the X-Signature header's value
        runtime/PLATFORM/PART.zip     the runtime parts
        release.json                  what was published, and from where

(maker/sitereader.py reads the same layout with copies of these names: it
runs on its own, as the workers' user.)
"""

import pwd

__all__ = ["CURRENT", "PREVIOUS", "RELEASES", "SITE_LOCK", "CORE", "RUNTIME",
           "SUMMARY", "ARCHIVE", "MANIFEST", "SIGNATURE", "X_MANIFEST",
           "X_SIGNATURE", "PART", "core_file", "runtime_file", "user_name"]

CURRENT = "current"
PREVIOUS = "previous"
RELEASES = "releases"
SITE_LOCK = ".publish.lock"     # held by one publisher of the site at a time

CORE = "core"                   # folders of a release
RUNTIME = "runtime"
SUMMARY = "release.json"

ARCHIVE = ".tar.gz"             # a core's files, after its platform word
MANIFEST = ".json"
SIGNATURE = ".sig"
X_MANIFEST = ".x-manifest"
X_SIGNATURE = ".x-signature"
PART = ".zip"                   # a runtime part's, after its name


def core_file(platform, suffix=ARCHIVE):
    """A core's file, relative to its release: "core/PLATFORM.tar.gz"."""
    return "%s/%s%s" % (CORE, platform, suffix)


def runtime_file(platform, part):
    """A runtime part, relative to its release: "runtime/PLATFORM/PART.zip"."""
    return "%s/%s/%s%s" % (RUNTIME, platform, part, PART)


def user_name(uid):
    """The name of the user *uid*, or "user N" when it has none: who owns
    a folder of a site, in messages."""
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return "user %d" % uid
