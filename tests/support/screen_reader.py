"""A screen reader of the test's own: Orca on the test's display and
accessibility bus, speaking through a speech-dispatcher whose one voice
makes no sound, so that no sound card is needed. What it says is read as
it says it from the SPEECH OUTPUT lines of its debug log.

Orca writes its debug log through a buffered file: written to a file,
its last lines would wait for the buffer to fill. It writes to a terminal
instead, which Python flushes line by line; the lines read there are kept
in the log file too."""

import os
import subprocess
import threading
import time
import tty

import desktop
import transcript

START_WAIT = 60.0   # seconds for speech-dispatcher's socket and Orca's first words
POLL = 0.05

# A voice that synthesises nothing: the generic module runs `true` for each
# message, and the audio it would play goes to libao's null driver.
SPEECHD_CONF = 'AddModule "silent" "sd_generic" "silent.conf"\nDefaultModule silent\nAudioOutputMethod "libao"\n'
SILENT_CONF = 'GenericExecuteSynth "true"\nAddVoice "en" "MALE1" "silent"\n'
LIBAO_CONF = "default_driver=null\n"
# What Orca says once it is up and listening.
READY = "Screen reader on"


class ScreenReader:
    """Orca and its speech-dispatcher, started in `folder` with `env` (the
    display, the session bus, and a HOME of the test's own). `debug_log`
    is where Orca's debug log is kept."""

    def __init__(self, folder, env):
        desktop.need("orca", "speech-dispatcher")
        # Orca runs once a user: a second one ends at once, and --replace
        # would end the first, which may be this user's own.
        if subprocess.run(["pgrep", "-u", str(os.getuid()), "-x", "orca"], capture_output=True).returncode == 0:
            raise desktop.Skip("Orca already runs for this user")
        self.debug_log = os.path.join(folder, "orca-debug.log")
        self._lines = []
        self._lock = threading.Lock()
        self._speech = self._orca = self._reader = None
        self._terminal = None
        try:
            env = self._start_speech(folder, env)
            self._start_orca(folder, env)
        except BaseException:
            self.close()
            raise

    def _start_speech(self, folder, env):
        conf = os.path.join(folder, "speech-dispatcher")
        os.makedirs(os.path.join(conf, "modules"))
        with open(os.path.join(conf, "speechd.conf"), "w") as f:
            f.write(SPEECHD_CONF)
        with open(os.path.join(conf, "modules", "silent.conf"), "w") as f:
            f.write(SILENT_CONF)
        with open(os.path.join(env["HOME"], ".libao"), "w") as f:
            f.write(LIBAO_CONF)
        socket = os.path.join(conf, "speechd.sock")
        self._speech = subprocess.Popen(
            ["speech-dispatcher", "--run-single", "--timeout", "0", "--config-dir", conf,
             "--communication-method", "unix_socket", "--socket-path", socket,
             "--log-dir", conf, "--pid-file", os.path.join(conf, "speechd.pid")],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(folder, "speech-dispatcher.log"), "wb"))
        deadline = time.monotonic() + START_WAIT
        while not os.path.exists(socket):
            if self._speech.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("speech-dispatcher did not start (see speech-dispatcher.log)")
            time.sleep(POLL)
        return dict(env, SPEECHD_ADDRESS="unix_socket:" + socket)

    def _start_orca(self, folder, env):
        master, self._terminal = os.openpty()
        tty.setraw(self._terminal)
        self._reader = threading.Thread(target=self._read, args=(master,), daemon=True)
        self._reader.start()
        prefs = os.path.join(folder, "orca-settings")
        self._orca_log = os.path.join(folder, "orca.log")
        self._orca = subprocess.Popen(
            ["orca", "--debug-file", os.ttyname(self._terminal), "--user-prefs", prefs],
            env=env, stdin=subprocess.DEVNULL, stdout=open(self._orca_log, "wb"), stderr=subprocess.STDOUT)
        if not self.wait(lambda said: any(READY in u for u in said), START_WAIT):
            with open(self._orca_log, errors="replace") as f:
                output = f.read().strip()
            raise RuntimeError("Orca did not start: %s" % (output or "it said nothing (see orca-debug.log)"))

    def _read(self, master):
        """Copies the terminal into the debug log, keeping the speech lines
        (and the lines that carry them on) for said()."""
        speaking = False
        with os.fdopen(master, "rb", buffering=0) as terminal, open(self.debug_log, "wb") as log:
            rest = b""
            while True:
                try:
                    chunk = terminal.read(65536)
                except OSError:  # the last writer went
                    break
                if not chunk:
                    break
                log.write(chunk)
                *lines, rest = (rest + chunk).split(b"\n")
                kept = []
                for line in lines:
                    text = line.decode("utf-8", "replace")
                    speaking = "SPEECH OUTPUT: '" in text or (speaking and text.startswith(" " * 18))
                    if speaking:
                        kept.append(text)
                if kept:
                    with self._lock:
                        self._lines += kept

    def said(self):
        """Everything Orca said so far, one utterance an item."""
        with self._lock:
            lines = list(self._lines)
        return transcript.utterances(lines)

    def alive(self):
        return self._orca is not None and self._orca.poll() is None

    def wait(self, condition, seconds):
        """Waits until condition(said()) holds, for at most `seconds`, or
        until Orca ends; whether it held."""
        deadline = time.monotonic() + seconds
        while True:
            if condition(self.said()):
                return True
            if not self.alive() or time.monotonic() > deadline:
                return condition(self.said())
            time.sleep(POLL)

    def close(self):
        for process in (self._orca, self._speech):
            if process is not None:
                desktop.stop(process)
        if self._terminal is not None:
            os.close(self._terminal)  # the reader sees the end once nobody holds the terminal
            self._terminal = None
        if self._reader is not None:
            self._reader.join(10)
