"""The host's build settings, as configure checks and bakes them.

Each case configures the project in a scratch build folder of its own.  A
malformed setting must stop the configure with the variable's name and
what is wrong; the defaults and the demo's settings configure; and a build
configured for a whole deployment carries it both in the loader its boot
stream holds and in its downloader's servers (read through the build's
orvik-settings probe, which needs only the baked settings built).
"""

import base64
import concurrent.futures
import json
import os
import shutil
import subprocess

import pytest

import loader_module
import net_doubles

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
CMAKE = shutil.which("cmake")

pytestmark = pytest.mark.skipif(CMAKE is None, reason="cmake is not installed")

SHA = "0123456789abcdef" * 4
KEY = base64.b64encode(bytes(range(32))).decode()


def _configure(folder, settings, quick=True):
    arguments = [CMAKE, "-S", REPO, "-B", str(folder)]
    if quick:
        arguments += ["-DORVIK_TESTS=OFF", "-DORVIK_BENCH=OFF"]
    arguments += ["-D%s=%s" % item for item in settings.items()]
    done = subprocess.run(arguments, capture_output=True, text=True,
                          timeout=300)
    return done.returncode, done.stdout + done.stderr


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    out = tmp_path_factory.mktemp("certs")
    net_doubles.make_host_certs(str(out))
    self_pem = (out / "self-cert.pem").read_text()
    other_pem = (out / "other-cert.pem").read_text()
    files = {
        "crlf": self_pem.replace("\n", "\r\n"),
        "two": self_pem + other_pem,
        "key": (out / "self-key.pem").read_text(),
        "cert-and-key": self_pem + (out / "self-key.pem").read_text(),
        "not-base64": self_pem.replace("\n", "\n!!!!\n", 2).replace(
            "-----BEGIN CERTIFICATE-----\n!!!!", "-----BEGIN CERTIFICATE-----"),
        "empty": "",
    }
    for name, text in files.items():
        (out / (name + ".pem")).write_text(text, newline="")
    return out


def _refusals(certs):
    # (settings, the words of the message)
    return [
        ({"ORVIK_PYTHON_SHA": SHA.upper()}, "ORVIK_PYTHON_SHA: not 64 lower-case hexadecimal digits"),
        ({"ORVIK_LIBS_SHA": SHA[:-1]}, "ORVIK_LIBS_SHA: not 64 lower-case hexadecimal digits"),
        ({"ORVIK_LIBS_SHA": SHA + "0"}, "ORVIK_LIBS_SHA: not 64"),
        ({"ORVIK_SERVER": "https://127.0.0.1:8443/"}, "ORVIK_SERVER: not an https URL of scheme and host"),
        ({"ORVIK_SERVER": "http://127.0.0.1:8443"}, "ORVIK_SERVER: not an https URL"),
        ({"ORVIK_SERVER": "https://api.orvik.test/v1"}, "ORVIK_SERVER: not an https URL"),
        ({"ORVIK_SERVER": "https://user@api.orvik.test"}, "ORVIK_SERVER: not an https URL"),
        ({"ORVIK_SERVER": "https://127.0.0.1:70000"}, "ORVIK_SERVER: the port is not between 1 and 65535"),
        ({"ORVIK_CERT_FILE": str(certs / "two.pem")}, "ORVIK_CERT_FILE: not exactly one PEM certificate"),
        ({"ORVIK_CERT_FILE": str(certs / "key.pem")}, "ORVIK_CERT_FILE: not exactly one PEM certificate"),
        ({"ORVIK_CERT_FILE": str(certs / "cert-and-key.pem")}, "ORVIK_CERT_FILE: not exactly one PEM"),
        ({"ORVIK_CERT_FILE": str(certs / "not-base64.pem")}, "ORVIK_CERT_FILE: not exactly one PEM"),
        ({"ORVIK_CERT_FILE": str(certs / "empty.pem")}, "ORVIK_CERT_FILE: not exactly one PEM"),
        ({"ORVIK_CERT_FILE": str(certs / "missing.pem")}, "ORVIK_CERT_FILE: no such file"),
        ({"ORVIK_RELEASE_KEY": base64.b64encode(bytes(31)).decode()},
         "ORVIK_RELEASE_KEY: not base64 of exactly 32 bytes"),
        ({"ORVIK_RELEASE_KEY": KEY[:-1] + "!"}, "ORVIK_RELEASE_KEY: not base64 of exactly 32 bytes"),
        ({"ORVIK_EMULATOR_PAGE": "http://mumuplayer.test/mac"}, "ORVIK_EMULATOR_PAGE: not an https URL"),
        ({"ORVIK_EMULATOR_PAGE": "mumuplayer.test"}, "ORVIK_EMULATOR_PAGE: not an https URL"),
        ({"ORVIK_PYTHON_VERSION": "3.13.1"}, "ORVIK_PYTHON_VERSION: not X.Y"),
        ({"ORVIK_PYTHON_VERSION": "3"}, "ORVIK_PYTHON_VERSION: not X.Y"),
        ({"ORVIK_PLATFORM": ""}, "ORVIK_PLATFORM: empty or holding white space"),
        ({"ORVIK_PLATFORM": "mac os"}, "ORVIK_PLATFORM: empty or holding white space"),
        ({"ORVIK_DOWNLOAD_CAP": "2GB"}, "ORVIK_DOWNLOAD_CAP: not a whole number of bytes"),
        # The deployment.
        ({"ORVIK_MAIN_SERVER": "https://api.orvik.test/"}, "ORVIK_MAIN_SERVER: not an https URL of scheme and host"),
        ({"ORVIK_BACKUP_SERVER": "http://backup.orvik.test"}, "ORVIK_BACKUP_SERVER: not an https URL"),
        ({"ORVIK_BACKUP_SERVER": "https://api.orvik.test"},
         "ORVIK_BACKUP_SERVER: the backup is the main server itself"),
        ({"ORVIK_FALLBACK_ADDRESSES": "127.0.0.2;127.0.0.256"},
         'ORVIK_FALLBACK_ADDRESSES: "127.0.0.256" is not an IPv4 address'),
        ({"ORVIK_FALLBACK_ADDRESSES": "::1"}, 'ORVIK_FALLBACK_ADDRESSES: "::1" is not an IPv4 address'),
        ({"ORVIK_FALLBACK_ADDRESSES": "10.0.0"}, "is not an IPv4 address"),
        ({"ORVIK_DOMAIN": "Orvik.Test"}, "ORVIK_DOMAIN: not a domain name in lower case"),
        ({"ORVIK_INTERNET_CHECK": "http://trace.test/"}, "ORVIK_INTERNET_CHECK: not an https URL"),
        ({"ORVIK_COMMUNITY_LINK": "https://community.test/a b"}, "ORVIK_COMMUNITY_LINK: not an https URL"),
        # The package.
        ({"ORVIK_BUILD_NUMBER": "7a"}, 'ORVIK_BUILD_NUMBER: a whole number such as 7, not "7a"'),
        ({"ORVIK_BUILD_NUMBER": "-1"}, "ORVIK_BUILD_NUMBER: a whole number"),
        ({"ORVIK_BUILD_NUMBER": "07"}, "ORVIK_BUILD_NUMBER: a whole number"),
    ]


def test_malformed_settings_stop_the_configure(tmp_path, certs):
    cases = _refusals(certs)

    def one(numbered):
        number, (settings, message) = numbered
        return _configure(tmp_path / ("case%d" % number), settings)

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        results = list(pool.map(one, enumerate(cases)))
    wrong = []
    for (settings, message), (status, output) in zip(cases, results):
        flat = " ".join(output.split())
        if status == 0 or message not in flat:
            wrong.append("%s: status %d, %s" % (settings, status, flat[-300:]))
    assert not wrong, "\n".join(wrong)


def test_defaults_and_the_demos_settings_configure(tmp_path, certs):
    status, output = _configure(tmp_path / "defaults", {})
    assert status == 0, output
    assert _package_version(tmp_path / "defaults") == "0.1.0+0"
    demo = {
        "ORVIK_BUILD_NUMBER": "12",
        "ORVIK_SERVER": "https://127.0.0.1:8443",
        "ORVIK_CERT_FILE": str(certs / "crlf.pem"),
        "ORVIK_RELEASE_KEY": KEY,
        "ORVIK_PYTHON_SHA": SHA,
        "ORVIK_LIBS_SHA": SHA[::-1],
        "ORVIK_PYTHON_VERSION": "3.11",
    }
    status, output = _configure(tmp_path / "demo", demo)
    assert status == 0, output
    # A later build's version sorts after an earlier one's.
    assert _package_version(tmp_path / "demo") == "0.1.0+12"
    assert subprocess.run(["dpkg", "--compare-versions", "0.1.0+12", "gt", "0.1.0+9"]).returncode == 0


def _package_version(build):
    text = (build / "CPackConfig.cmake").read_text()
    return text.split('set(CPACK_PACKAGE_VERSION "', 1)[1].split('"', 1)[0]


def test_a_deployment_reaches_the_loader_and_the_downloader(tmp_path, certs):
    deployment = {
        "ORVIK_MAIN_SERVER": "https://main.example.test",
        "ORVIK_BACKUP_SERVER": "https://spare.example.test:8443",
        "ORVIK_DOMAIN": "example.test",
        "ORVIK_FALLBACK_ADDRESSES": "127.0.0.7,127.0.0.8;127.0.0.9",
        "ORVIK_INTERNET_CHECK": "https://probe.example-cdn.test/trace",
        "ORVIK_COMMUNITY_LINK": "https://talk.example.test/orvik",
        "ORVIK_CERT_FILE": str(certs / "crlf.pem"),
    }
    build = tmp_path / "deployment"
    status, output = _configure(build, deployment, quick=False)
    assert status == 0, output
    done = subprocess.run([CMAKE, "--build", str(build), "-j2", "--target", "orvik-settings"],
                          capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    probe = subprocess.run([str(build / "tests" / "setup" / "orvik-settings")],
                           capture_output=True, text=True, timeout=60)
    assert probe.returncode == 0, probe.stderr
    baked = json.loads(probe.stdout)

    # No server of its own: the main one, with the backup after it.
    main, backup = deployment["ORVIK_MAIN_SERVER"], deployment["ORVIK_BACKUP_SERVER"]
    assert baked["server"] == main
    assert baked["servers"] == [main, backup]
    assert (baked["main"], baked["backup"]) == (main, backup)
    # The certificate with its line endings made line feeds.
    pem = (certs / "self-cert.pem").read_text()
    assert baked["cert"] == pem

    embedded = tmp_path / "embedded_loader.py"
    embedded.write_text(baked["loader"], encoding="utf-8")
    loader = loader_module.load("embedded_loader", str(embedded))
    assert loader.DOMAIN == "example.test"
    assert (loader.MAIN_SERVER, loader.BACKUP_SERVER) == (main, backup)
    assert loader.BACKUP == {main: backup, backup: main}
    assert loader.SERVER_NAMES == (main, backup)
    assert loader.CLOUDFLARE_V4 == ("127.0.0.7", "127.0.0.8", "127.0.0.9")
    assert loader.INTERNET_CHECK == deployment["ORVIK_INTERNET_CHECK"]
    assert loader.COMMUNITY_LINK == deployment["ORVIK_COMMUNITY_LINK"]
    assert deployment["ORVIK_COMMUNITY_LINK"] in loader.explain("130")
    # Only those lines of the wrapped loader changed: the script's lines
    # stay where they were.
    original = (build / "loader" / "orvik_loader.py").read_text(encoding="utf-8").split("\n")
    changed = [a for a, b in zip(original, baked["loader"].split("\n")) if a != b]
    assert len(original) == len(baked["loader"].split("\n"))
    assert [line.split(" = ")[0] for line in changed] == [
        "DOMAIN", "MAIN_SERVER", "BACKUP_SERVER", "CLOUDFLARE_V4", "COMMUNITY_LINK", "INTERNET_CHECK"]

    # Another server: that one alone, and the loader keeps the pair.
    status, output = _configure(build, {"ORVIK_SERVER": "https://127.0.0.1:8443"}, quick=False)
    assert status == 0, output
    done = subprocess.run([CMAKE, "--build", str(build), "-j2", "--target", "orvik-settings"],
                          capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr[-3000:]
    probe = subprocess.run([str(build / "tests" / "setup" / "orvik-settings")],
                           capture_output=True, text=True, timeout=60)
    assert json.loads(probe.stdout)["servers"] == ["https://127.0.0.1:8443"]
