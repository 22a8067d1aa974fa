"""The packer's reading of ELF files, on small programs compiled here: the
libraries a tree needs, looked up inside another system tree, and an
interpreter laid out with a shared libpython."""

import os
import shutil
import subprocess
import zipfile

import pytest

from maker import elf, runtime

pytestmark = pytest.mark.skipif(not shutil.which("gcc"), reason="no C compiler")


def compile_c(out, source, *options):
    src = out + ".c"
    with open(src, "w") as f:
        f.write(source)
    subprocess.run(["gcc", "-o", out, src] + list(options), check=True, timeout=120, capture_output=True)
    os.remove(src)
    return out


def library(folder, name, symbol):
    os.makedirs(folder, exist_ok=True)
    return compile_c(os.path.join(folder, name), "int %s(void) { return 7; }\n" % symbol,
                     "-shared", "-fPIC", "-Wl,-soname," + name)


@pytest.fixture
def sysroot(tmp_path):
    """A tree laid out like a Debian root: libfoo in its multiarch folder, a
    link to it by an absolute path, and /lib a relative link into usr/."""
    root = str(tmp_path / "root")
    lib = os.path.join(root, "usr/lib/x86_64-linux-gnu")
    library(lib, "libfoo.so.1", "foo")
    os.symlink("/usr/lib/x86_64-linux-gnu/libfoo.so.1", os.path.join(root, "usr/lib/libbar.so.1"))
    os.symlink("usr/lib", os.path.join(root, "lib"))
    os.makedirs(os.path.join(root, "etc"))
    return root


def test_libraries_are_looked_up_inside_the_tree(sysroot, tmp_path):
    program = compile_c(str(tmp_path / "program"), "int foo(void); int main(void) { return foo(); }\n",
                        "-L" + os.path.join(sysroot, "usr/lib/x86_64-linux-gnu"), "-l:libfoo.so.1")
    folders = elf.library_folders("x86_64-linux-gnu", sysroot=sysroot)
    assert folders[0] == sysroot + "/lib/x86_64-linux-gnu"
    found = elf.closure([program], folders, sysroot=sysroot)
    assert found == {"libfoo.so.1": os.path.join(sysroot, "usr/lib/x86_64-linux-gnu/libfoo.so.1")}
    # The machine's own folders are never searched: a name only they have
    # is not found.
    with pytest.raises(ValueError, match="needs libfoo.so.1"):
        elf.closure([program], [sysroot + "/nowhere"], sysroot=sysroot)


def test_an_absolute_link_stays_inside_the_tree(sysroot):
    link = os.path.join(sysroot, "lib/libbar.so.1")
    assert elf.real_path(link, sysroot) == os.path.join(sysroot, "usr/lib/x86_64-linux-gnu/libfoo.so.1")
    assert elf.real_path(os.path.join(sysroot, "lib/../../../etc"), sysroot) == os.path.join(sysroot, "etc")


def test_an_interpreter_with_a_shared_libpython_carries_it(tmp_path):
    # As a version manager lays out a 3.13: bin/python3 needs
    # libpython3.13.so.1.0 in its lib/ through its own RUNPATH.
    tree = str(tmp_path / "python 3.13")
    library(os.path.join(tree, "lib"), "libpython3.13.so.1.0", "Py_BytesMain")
    os.makedirs(os.path.join(tree, "bin"))
    compile_c(os.path.join(tree, "bin", "python3.13"), "int Py_BytesMain(void);\n"
              "int main(void) { return Py_BytesMain(); }\n",
              "-L" + os.path.join(tree, "lib"), "-l:libpython3.13.so.1.0", "-Wl,-rpath,$ORIGIN/../lib")
    stdlib = os.path.join(tree, "lib", "python3.13")
    os.makedirs(os.path.join(stdlib, "lib-dynload"))
    with open(os.path.join(stdlib, "os.py"), "w") as f:
        f.write("# the landmark\n")
    info = {"version": "3.13", "full": "3.13.0", "executable": os.path.join(tree, "bin", "python3.13"),
            "stdlib": stdlib, "dynload": os.path.join(stdlib, "lib-dynload"), "multiarch": "x86_64-linux-gnu",
            "debian_layout": False, "site_frozen": False}
    members, carried = runtime.python_members(info, str(tmp_path / "cache"))
    assert carried == {"libpython3.13.so.1.0"}
    by_name = {m.name: m for m in members}
    assert by_name["bin/python3"].runpath == "$ORIGIN/../lib"
    assert "lib/libpython3.13.so.1.0" in by_name
    archive = tmp_path / "python.zip"
    archive.write_bytes(runtime.pack_part(members, str(tmp_path)))
    out = str(tmp_path / "unpacked")
    with zipfile.ZipFile(archive) as zf:
        zf.extractall(out)
    os.chmod(os.path.join(out, "bin", "python3"), 0o755)
    assert subprocess.run([os.path.join(out, "bin", "python3")], timeout=30).returncode == 7
