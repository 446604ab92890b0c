"""The release: scripts/release --sign with a throw-away self-signed
code-signing certificate made here by openssl (and a PKCS#12 file with a
password file), written into a folder of the test's own. Then:

- osslsigncode verify accepts the signature against the signing
  certificate, and refuses it against another one because that one does not
  vouch for the signer (the file's digest still matching:
  harness/signature.py);
- one byte changed where the signature covers it (the PE header's time
  stamp, the middle of the code, the middle of the resources) and the
  signature is refused because the file's digest is no longer the one
  signed; a refusal for any other reason (no signature found, no CA file,
  the tool failing) fails these cases;
- the signed program passes the static checks as released (no symbol
  table, the symbols from the .debug file beside it, a SHA-256 Authenticode
  signature, the time stamp of the last commit); the same build unsigned
  fails the signature check, and the build before its symbols were removed
  fails the check for a symbol table;
- its .gnu_debuglink names quarnel-install.exe.debug with that file's
  CRC-32, and gdb finds the program's routines (WinMain, save_fpu_state)
  through it; with the .debug file missing, or changed by one byte, the
  link does not hold and gdb finds none of them;
- SHA256SUMS holds exactly the program and its symbols, and matches them;
- the signed program installs a folder under the 32-bit wine: its success
  box with its file name as title and one OK button, exit code 0, the unit
  whole in LIB and gone from the folder, the other file left."""

import hashlib
import re
import shutil
import subprocess
import zlib

import pefile
import pytest

from harness import paths, pe_checks, pe_file, signature
from harness.checks import Variant, box_problems, file_problems, judge, product
from harness.constants import LIB

NAME = "quarnel-install.exe"


class Release:
    def __init__(self, work):
        self.work = work
        self.dist = work / "dist"
        self.exe = self.dist / NAME
        self.symbols = self.dist / f"{NAME}.debug"
        # What scripts/release leaves in its build folder.
        self.unstripped = paths.BUILD / "release" / NAME
        self.unsigned = paths.BUILD / "release" / "quarnel-install-stripped.exe"

    def certificate(self, name):
        """NAME.key and NAME.pem: a code-signing certificate for one day."""
        self.openssl(
            "req", "-x509", "-newkey", "rsa:3072", "-sha256", "-days", "1", "-nodes",
            "-keyout", self.work / f"{name}.key", "-out", self.work / f"{name}.pem",
            "-subj", f"/CN=Quarnel throw-away {name}",
            "-addext", "keyUsage=critical,digitalSignature",
            "-addext", "extendedKeyUsage=codeSigning",
            "-addext", "basicConstraints=critical,CA:FALSE",
        )  # fmt: skip

    def openssl(self, *args):
        done = subprocess.run(["openssl", *map(str, args)], capture_output=True, text=True)
        if done.returncode != 0:
            pytest.fail(f"set-up: openssl {args[0]} failed: {done.stderr[-400:]}", pytrace=False)

    def verify(self, exe, ca):
        """osslsigncode's verdict on exe against the certificate ca, and its
        output (harness/signature.py)."""
        return signature.verify(exe, self.work / f"{ca}.pem")


@pytest.fixture(scope="module")
def release(tmp_path_factory, tools):
    tools("openssl", "osslsigncode", "gdb")
    made = Release(tmp_path_factory.mktemp("release"))
    made.certificate("signer")
    made.certificate("stranger")
    password = made.work / "password"
    password.write_text(hashlib.sha256(made.work.name.encode()).hexdigest()[:32] + "\n")
    made.openssl(
        "pkcs12", "-export", "-inkey", made.work / "signer.key", "-in", made.work / "signer.pem",
        "-passout", f"file:{password}", "-out", made.work / "signer.pfx",
    )  # fmt: skip
    log = made.work / "release.log"
    with open(log, "w") as out:
        done = subprocess.run(
            [paths.ROOT / "scripts/release", "--sign", made.work / "signer.pfx", "--password-file", password,
             "--out", made.dist],
            cwd=paths.ROOT, stdout=out, stderr=subprocess.STDOUT,
        )  # fmt: skip
    if done.returncode != 0 or not made.exe.is_file():
        tail = "".join(log.read_text(errors="replace").splitlines(True)[-40:])
        pytest.fail(f"scripts/release --sign failed (exit {done.returncode}):\n{tail}", pytrace=False)
    yield made
    shutil.rmtree(made.work, ignore_errors=True)


def test_signature_verifies(release, artifacts):
    problems = []
    verdict, output = release.verify(release.exe, "signer")
    (artifacts / "verify-signer.txt").write_text(output)
    if not verdict.accepted:
        problems.append(f"against the signing certificate: {verdict}")
    # Refused, and for the right reason: the file intact, its signer not
    # trusted by the other certificate.
    verdict, output = release.verify(release.exe, "stranger")
    (artifacts / "verify-stranger.txt").write_text(output)
    if verdict.reason != signature.UNTRUSTED:
        problems.append(f"against another certificate: {verdict}, not: {signature.UNTRUSTED}")
    judge(product(), problems)


def byte_offsets(exe):
    pe = pefile.PE(str(exe))
    text = next(s for s in pe.sections if s.Name.startswith(b".text"))
    rsrc = next(s for s in pe.sections if s.Name.startswith(b".rsrc"))
    offsets = {
        "header": pe.FILE_HEADER.get_file_offset() + 4,  # TimeDateStamp
        "code": text.PointerToRawData + text.SizeOfRawData // 2,
        "resources": rsrc.PointerToRawData + rsrc.SizeOfRawData // 2,
    }
    pe.close()
    return offsets


@pytest.mark.parametrize("where", ["header", "code", "resources"])
def test_one_byte_breaks_signature(release, artifacts, where):
    # Unchanged, the file must be accepted, or the refusal proves nothing.
    ran = [] if release.verify(release.exe, "signer")[0].accepted else ["the release itself is refused"]
    offset = byte_offsets(release.exe)[where]
    data = bytearray(release.exe.read_bytes())
    data[offset] = (data[offset] + 1) % 256
    changed = artifacts / f"changed-{where}.exe"
    changed.write_bytes(data)
    verdict, output = release.verify(changed, "signer")
    (artifacts / "verify.txt").write_text(output)
    problems = []
    if verdict.reason != signature.DIGEST_MISMATCH:
        problems.append(f"one byte changed at {offset:#x} ({where}): {verdict}, not: {signature.DIGEST_MISMATCH}")
    judge(product(), problems, ran)


AS_RELEASED = [
    product(),
    Variant("unsigned", fault="^" + re.escape(pe_checks.SIGNATURE) + ": no certificate table"),
    Variant("unstripped", fault=r"^no symbol table: symbol table at 0x[0-9a-f]+, [1-9]\d* symbols"),
]


@pytest.mark.parametrize("variant", AS_RELEASED)
def test_static_checks_as_released(release, artifacts, variant):
    exe = {"product": release.exe, "unsigned": release.unsigned, "unstripped": release.unstripped}[variant.name]
    ran = [] if exe.is_file() else [f"{exe} is missing"]
    expect = pe_checks.Expect(
        timestamp=pe_checks.last_commit_time(), stripped=True, signed=True, symbols=str(release.symbols)
    )
    problems = pe_checks.problems(exe, expect) if not ran else []
    (artifacts / "problems.txt").write_text("\n".join(problems) + "\n")
    judge(variant, problems, ran)


def gdb_finds(exe, folder):
    """What gdb, started on exe in folder, says of the program's routines:
    the problems, none when it finds them all by their symbols."""
    problems = []
    done = subprocess.run(
        ["gdb", "-nx", "-batch", "-ex", "info functions ^WinMain", "-ex", "info address save_fpu_state", str(exe)],
        cwd=folder,
        capture_output=True,
        text=True,
        timeout=120,
    )
    output = done.stdout + done.stderr
    (folder / "gdb.txt").write_text(output)
    if not re.search(r"^0x[0-9a-f]+ +WinMain(@16)?$", output, re.M):
        problems.append(f"gdb finds no WinMain: {output[-300:]!r}")
    if not re.search(r'Symbol "save_fpu_state(\(.*\))?" is at 0x[0-9a-f]+', output):
        problems.append(f"gdb finds no save_fpu_state: {output[-300:]!r}")
    return problems


def debuglink_problems(exe, symbols):
    link = pe_file.debuglink(exe)
    if link is None:
        return ["no .gnu_debuglink section"]
    name, crc = link
    problems = []
    if name != f"{NAME}.debug":
        problems.append(f".gnu_debuglink names {name!r}")
    if not symbols.is_file():
        problems.append(f"no {symbols.name} beside {exe.name}")
    elif zlib.crc32(symbols.read_bytes()) != crc:
        problems.append(f".gnu_debuglink CRC {crc:#010x}, {symbols.name} has {zlib.crc32(symbols.read_bytes()):#010x}")
    return problems


def debug_file_changed(folder):
    data = bytearray((folder / f"{NAME}.debug").read_bytes())
    data[len(data) // 2] ^= 0x01
    (folder / f"{NAME}.debug").write_bytes(data)


DEBUG_LINK = [
    product(),
    # The link's CRC must catch a changed file; gdb must need the file to
    # find the routines.
    Variant("debug-file-changed", fault=r"^\.gnu_debuglink CRC 0x[0-9a-f]+, quarnel-install\.exe\.debug has"),
    Variant("debug-file-missing", fault=r"^gdb finds no WinMain"),
]


@pytest.mark.parametrize("variant", DEBUG_LINK)
def test_debuglink(release, artifacts, variant):
    # The program and its symbol file in a folder of their own, as a user
    # would have them; the controls change or leave out the symbol file.
    folder = artifacts / "program"
    folder.mkdir()
    shutil.copyfile(release.exe, folder / NAME)
    if variant.name != "debug-file-missing":
        shutil.copyfile(release.symbols, folder / f"{NAME}.debug")
    ran = []
    if variant.name == "debug-file-changed":
        debug_file_changed(folder)
        if (folder / f"{NAME}.debug").read_bytes() == release.symbols.read_bytes():
            ran.append("the .debug file did not change")
    problems = debuglink_problems(folder / NAME, folder / f"{NAME}.debug")
    problems += gdb_finds(folder / NAME, folder)
    judge(variant, problems, ran)


def test_sums(release):
    problems = []
    listed = {}
    for line in (release.dist / "SHA256SUMS").read_text().splitlines():
        digest, _, name = line.partition("  ")
        listed[name] = digest
    if sorted(listed) != sorted([NAME, f"{NAME}.debug"]):
        problems.append(f"SHA256SUMS lists {sorted(listed)}")
    for name, digest in listed.items():
        path = release.dist / name
        actual = hashlib.sha256(path.read_bytes()).hexdigest() if path.is_file() else None
        if actual != digest:
            problems.append(f"{name}: SHA256SUMS says {digest}, the file has {actual}")
    judge(product(), problems)


def test_installs_under_wine(release, wine_prefix):
    prefix = wine_prefix("win32")
    exe = prefix.install(release.exe)
    folder = prefix.folder("library")
    unit = bytes(range(256)) * 273 + b"end"  # 69891 bytes, not all alike
    (folder / "unit.dcu").write_bytes(unit)
    (folder / "readme.txt").write_bytes(b"not a unit\n")
    result = prefix.run(exe, folder, screenshot=True)
    problems = box_problems(result, kind="success", title=NAME, exit_code=0, buttons=("OK",))
    problems += file_problems(folder / LIB / "unit.dcu", unit, f"{LIB}/unit.dcu")
    problems += file_problems(folder / "readme.txt", b"not a unit\n")
    if (folder / "unit.dcu").exists():
        problems.append("unit.dcu still in the folder")
    judge(product(), problems)
