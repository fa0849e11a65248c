"""The install rules and the Debian package: file list and modes, control data, maintainer scripts,
the systemd unit, the man page, and `make install` with PREFIX and DESTDIR.

Run by `make test-package` after `make package`:
    NODE_CLIENT_BUILD=/abs/build /usr/bin/python3 -m pytest tests/package -q
Nothing is installed on this machine: the package is unpacked into scratch directories and the
maintainer scripts run against stand-in commands.
"""

import gzip
import os
import re
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
# The package version names the build: 1.0.0+git<commits>.<hash>, and .modified<UTC time> after it
# for a tree with changes not committed.
VERSION_RE = r"1\.0\.0\+git(\d+)\.([0-9a-f]{7,40}|unknown)(\.modified\d{14})?"
UNIT = "usr/lib/systemd/system/node-client.service"
CONFIG = "/etc/node-client/config.yaml"

# Every regular file of the package, with its mode; all owned by root.
PACKAGE_FILES = {
    "usr/bin/node-client": "-rwxr-xr-x",
    UNIT: "-rw-r--r--",
    "usr/share/man/man1/node-client.1.gz": "-rw-r--r--",
    "usr/share/doc/node-client/examples/config.yaml": "-rw-r--r--",
    "usr/share/doc/node-client/copyright": "-rw-r--r--",
    "usr/share/doc/node-client/changelog.gz": "-rw-r--r--",
    "usr/share/lintian/overrides/node-client": "-rw-r--r--",
    CONFIG.lstrip("/"): "-rw-------",  # a token may still be put in here
}

# Lines the unit must hold: what it runs, as whom, and the hardening the README promises.
UNIT_LINES = [
    "Type=notify",
    "ExecReload=/bin/kill -HUP $MAINPID",
    "WatchdogSec=30",
    # The token comes as a credential: off the command line, out of the configuration file.
    "LoadCredential=token:/etc/node-client/token",
    "ExecStart=/usr/bin/node-client -config /etc/node-client/config.yaml -token-file ${CREDENTIALS_DIRECTORY}/token",
    "User=node-client",
    "Group=node-client",
    "Restart=on-failure",
    "StandardInput=null",
    "StateDirectory=node-client",
    "NoNewPrivileges=yes",
    "ProtectSystem=strict",
    "ProtectHome=yes",
    "PrivateTmp=yes",
    "PrivateDevices=yes",
    "CapabilityBoundingSet=",
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
    "WantedBy=multi-user.target",
]
# Settings that would cut the client off from the hub or the loopback relay server.
UNIT_FORBIDDEN = ["PrivateNetwork=", "IPAddressDeny=", "IPAddressAllow=", "DynamicUser="]


def run(*cmd, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("timeout", 60)
    return subprocess.run([str(c) for c in cmd], **kw)


@pytest.fixture(scope="session")
def build_dir() -> Path:
    path = Path(os.environ.get("NODE_CLIENT_BUILD") or REPO / "build")
    assert path.is_dir(), f"build directory {path} not found (set NODE_CLIENT_BUILD)"
    return path


@pytest.fixture(scope="session")
def deb(build_dir) -> Path:
    """The package that `make package` made last."""
    arch = run("dpkg", "--print-architecture").stdout.strip()
    debs = [p for p in build_dir.glob(f"node-client_*_{arch}.deb")
            if re.fullmatch(f"node-client_{VERSION_RE}_{arch}\\.deb", p.name)]
    assert debs, f"no node-client_1.0.0+git..._{arch}.deb in {build_dir}: run `make package` first"
    return max(debs, key=lambda p: p.stat().st_mtime)


@pytest.fixture(scope="session")
def unpacked(deb, tmp_path_factory) -> Path:
    root = tmp_path_factory.mktemp("root")
    assert run("dpkg-deb", "-x", deb, root).returncode == 0
    return root


@pytest.fixture(scope="session")
def control(deb, tmp_path_factory) -> Path:
    d = tmp_path_factory.mktemp("control")
    assert run("dpkg-deb", "-e", deb, d).returncode == 0
    return d


def assert_stripped_and_runs(binary: Path) -> None:
    sections = run("readelf", "-SW", binary).stdout
    assert ".text" in sections
    assert ".symtab" not in sections and ".debug_info" not in sections, "binary not stripped"
    r = run(binary, "-h", stdin=subprocess.DEVNULL, timeout=10)
    assert r.returncode == 0, r.stderr
    assert r.stderr.startswith(f"Usage of {binary}:\n"), r.stderr


def test_file_list_modes_and_owner(deb):
    listing = run("dpkg-deb", "-c", deb).stdout.splitlines()
    files = {}
    for line in listing:
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        assert owner == "root/root", line
        if not mode.startswith("d"):
            files[path.removeprefix("./")] = mode
    assert files == PACKAGE_FILES


def test_control_fields_and_conffiles(deb, control):
    fields = {}
    for name in ("Package", "Version", "Architecture", "Depends", "Section", "Maintainer"):
        fields[name] = run("dpkg-deb", "-f", deb, name).stdout.strip()
    assert fields["Package"] == "node-client"
    assert re.fullmatch(VERSION_RE, fields["Version"]), fields["Version"]
    depends = {d.split()[0] for d in fields["Depends"].split(", ")}
    # Computed from the binary's libraries, plus adduser for the maintainer scripts.
    assert {"libssl3", "libyaml-0-2", "zlib1g", "libc6", "adduser"} <= depends
    # Every HTTP call is the client's own, and so are the service manager's notify messages.
    assert not {"libcurl4", "libcurl3-gnutls", "libsystemd0"} & depends
    assert fields["Maintainer"] and fields["Section"] == "net"
    assert (control / "conffiles").read_text().split() == [CONFIG]
    for script in ("postinst", "prerm", "postrm"):
        path = control / script
        assert os.access(path, os.X_OK), script
        assert run("sh", "-n", path).returncode == 0, script


def test_packaged_binary_is_stripped_and_runs(unpacked):
    assert_stripped_and_runs(unpacked / "usr/bin/node-client")


def test_unit_content(unpacked):
    text = (unpacked / UNIT).read_text()
    lines = [line.strip() for line in text.splitlines()]
    missing = [want for want in UNIT_LINES if want not in lines]
    assert not missing, f"unit lacks {missing}"
    assert not [line for line in lines if line.startswith(tuple(UNIT_FORBIDDEN))]


def test_unit_verifies_and_is_hardened(unpacked, tmp_path):
    """systemd-analyze verify: unknown keys or bad values are only logged, so any output fails.
    The binary is not installed here: a copy of the unit points at the unpacked one."""
    text = (unpacked / UNIT).read_text()
    copy = tmp_path / "node-client.service"
    copy.write_text(text.replace("ExecStart=/usr/bin/node-client",
                                 f"ExecStart={unpacked}/usr/bin/node-client"))
    env = dict(os.environ, MANPATH=str(unpacked / "usr/share/man"), SYSTEMD_LOG_COLOR="0")
    r = run("systemd-analyze", "verify", copy, env=env)
    assert (r.returncode, r.stdout + r.stderr) == (0, "")
    # The exposure score (0 best, 10 worst) guards against hardening that quietly goes away.
    r = run("systemd-analyze", "security", "--offline=yes", "--no-pager", copy, env=env)
    score = re.search(r"Overall exposure level for node-client\.service: ([\d.]+)", r.stdout)
    assert score, r.stdout + r.stderr
    assert float(score.group(1)) <= 2.0, r.stdout


def test_man_page_renders_and_names_every_option(unpacked):
    source = gzip.decompress((unpacked / "usr/share/man/man1/node-client.1.gz").read_bytes()).decode()
    r = run("groff", "-man", "-Tutf8", "-ww", "-z", input=source)
    assert (r.returncode, r.stderr) == (0, "")
    for section in ("SYNOPSIS", "OPTIONS", "CONFIGURATION FILE", "NODE TOKEN", "RELAY SERVER",
                    "SIGNALS", "EXIT STATUS", "FILES"):
        assert f'.SH {section}\n' in source or f'.SH "{section}"\n' in source, section
    usage = run(unpacked / "usr/bin/node-client", "-h", stdin=subprocess.DEVNULL).stderr
    options = re.findall(r"^  -(\S+)", usage, re.M)
    assert len(options) >= 10, usage
    for name in options:
        assert "\\-" + name.replace("-", "\\-") in source, f"option -{name} missing from the man page"


def test_lintian_finds_nothing(deb):
    """Errors, warnings and the informational tags that matter; the two findings that are meant so are
    overridden in the package, with the reason."""
    r = run("lintian", "--fail-on", "error,warning", "--suppress-tags",
            "hardening-no-bindnow,hardening-no-fortify-functions,binary-has-unneeded-section,"
            "package-supports-alternative-init-but-no-init.d-script,wrong-section-according-to-package-name",
            "-I", deb, timeout=300)
    findings = [line for line in r.stdout.splitlines() if re.match(r"[EWI]: ", line)]
    assert (r.returncode, findings) == (0, []), r.stdout + r.stderr


def test_version_changelog_and_binary_name_the_same_build(deb, unpacked):
    version = run("dpkg-deb", "-f", deb, "Version").stdout.strip()
    commits, commit, modified = re.fullmatch(VERSION_RE, version).groups()
    changelog = gzip.decompress((unpacked / "usr/share/doc/node-client/changelog.gz").read_bytes()).decode()
    assert changelog.startswith(f"node-client ({version}) unstable; urgency=medium\n"), changelog
    out = run(unpacked / "usr/bin/node-client", "-version", stdin=subprocess.DEVNULL).stdout.splitlines()
    assert out[0] == "node-client 1.0.0"  # the version the heartbeat carries
    mark = "-modified" if modified else ""
    assert re.fullmatch(rf"commit {commit}{mark}, built \d{{4}}-\d\d-\d\d", out[1]), out


def build_info_version(source, out, epoch):
    r = run("cmake", f"-DSOURCE_DIR={source}", f"-DOUT_DIR={out}", "-DBASE_VERSION=1.0.0", "-P",
            REPO / "packaging/build_info.cmake", env=dict(os.environ, SOURCE_DATE_EPOCH=str(epoch)))
    assert r.returncode == 0, r.stderr
    return re.fullmatch(r'set\(CPACK_PACKAGE_VERSION "(.*)"\)\n', (out / "package_version.cmake").read_text()).group(1)


def test_a_changed_tree_gets_a_version_that_installs_over_the_commit(tmp_path):
    """A build with changes not committed must sort after the clean commit's build and after the
    changed tree's earlier builds, or apt keeps the binary it has."""
    src, out = tmp_path / "src", tmp_path / "out"
    out.mkdir()
    src.mkdir()
    git = ["git", "-C", src, "-c", "user.name=t", "-c", "user.email=t@t"]
    (src / "f").write_text("one\n")
    for args in (["init", "-q"], ["add", "f"], ["commit", "-q", "-m", "one"]):
        assert run(*git, *args).returncode == 0
    clean = build_info_version(src, out, 1_800_000_000)
    assert re.fullmatch(VERSION_RE, clean).group(3) is None, clean
    (src / "f").write_text("two\n")
    changed = build_info_version(src, out, 1_800_000_000)
    later = build_info_version(src, out, 1_800_000_060)
    assert re.fullmatch(VERSION_RE, changed).group(3) == ".modified20270115080000", changed
    assert changed.startswith(clean + ".")
    for newer, older in ((changed, clean), (later, changed)):
        assert run("dpkg", "--compare-versions", newer, "gt", older).returncode == 0, (newer, older)
    changelog = (out / "changelog").read_text()
    assert changelog.startswith(f"node-client ({later}) ") and "changes not committed" in changelog, changelog


def test_packaged_config_sends_nothing_anywhere(unpacked):
    """The service's configuration names no live hub and holds no token: checked with the client itself."""
    config = unpacked / CONFIG.lstrip("/")
    r = run(unpacked / "usr/bin/node-client", "-check", "-config", config, "-token", "t",
            stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    assert "baseUrl: http://localhost  [default]" in r.stdout.splitlines(), r.stdout
    assert "relayAddr: 127.0.0.1:18790  [default]" in r.stdout.splitlines(), r.stdout
    assert "./config.yaml" not in config.read_text()
    r = run(unpacked / "usr/bin/node-client", "-check", "-config", config, stdin=subprocess.DEVNULL)
    assert r.returncode == 1 and "node token is required" in r.stderr, r.stderr


# --- maintainer scripts, against stand-in commands that log their arguments ----------------------

ADDUSER = ("adduser --system --quiet --ingroup node-client --home /var/lib/node-client "
           "--no-create-home --shell /usr/sbin/nologin node-client")
STATOVERRIDE_ADD = f"dpkg-statoverride --update --add node-client node-client 0600 {CONFIG}"

# name: (script and arguments, stand-ins' exit statuses, expected exit status, expected calls)
SCRIPT_CASES = {
    "first-install": (["postinst", "configure", ""],
                      {"getent": 2, "dpkg-statoverride --list": 1}, 0,
                      ["getent group node-client", "addgroup --system --quiet node-client", ADDUSER,
                       f"dpkg-statoverride --list {CONFIG}", STATOVERRIDE_ADD]),
    "upgrade-keeps-admin-override": (["postinst", "configure", "1.0.0"], {}, 0,
                                     ["getent group node-client", ADDUSER,
                                      f"dpkg-statoverride --list {CONFIG}"]),
    "name-taken-by-a-person": (["postinst", "configure", ""], {"adduser": 1}, 1,
                               ["getent group node-client", ADDUSER]),
    "remove-disables": (["prerm", "remove"], {}, 0,
                        ["systemctl --quiet disable node-client.service"]),
    "upgrade-leaves-service": (["prerm", "upgrade", "1.0.0"], {}, 0, []),
    "purge": (["postrm", "purge"], {}, 0,
              [f"dpkg-statoverride --list {CONFIG}", f"dpkg-statoverride --remove {CONFIG}",
               "rm -rf /etc/node-client /var/lib/node-client"]),
}
STAND_INS = ["getent", "addgroup", "adduser", "dpkg-statoverride", "systemctl", "deb-systemd-invoke", "rm"]


@pytest.mark.parametrize("case", SCRIPT_CASES)
def test_maintainer_script(control, tmp_path, case):
    argv, statuses, want_status, want_calls = SCRIPT_CASES[case]
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "calls"
    for name in STAND_INS:
        body = f'echo "{name} $*" >> "$CALLS"\n'
        for key, status in statuses.items():
            cmd, _, first = key.partition(" ")
            if cmd == name:
                body += f'[ -z "{first}" ] || [ "$1" = "{first}" ] && exit {status}\n'
        (bin_dir / name).write_text("#!/bin/sh\n" + body + "exit 0\n")
        (bin_dir / name).chmod(0o755)
    env = {"PATH": f"{bin_dir}:/usr/sbin:/usr/bin:/sbin:/bin", "CALLS": str(log)}
    r = run("/bin/sh", control / argv[0], *argv[1:], env=env)
    calls = log.read_text().splitlines() if log.exists() else []
    # Calls made only under a running systemd depend on the machine; the rest must match exactly.
    calls = [c for c in calls if not re.match(r"(systemctl daemon-reload|deb-systemd-invoke (try-restart|stop))\b", c)]
    assert (r.returncode != 0, calls) == (want_status != 0, want_calls), r.stderr


# --- make install --------------------------------------------------------------------------------

def test_make_install_honours_prefix_and_destdir_and_keeps_config(build_dir, tmp_path):
    stage = tmp_path / "stage"
    prefix = "/opt/nc"

    def make_install():
        r = run("make", "-C", REPO, "install", f"BUILD={build_dir}", f"PREFIX={prefix}",
                f"DESTDIR={stage}", stdin=subprocess.DEVNULL, timeout=300)
        assert r.returncode == 0, r.stdout + r.stderr

    make_install()
    root = stage / prefix.lstrip("/")
    files = ["bin/node-client", "lib/systemd/system/node-client.service",
             "share/man/man1/node-client.1.gz", "share/doc/node-client/examples/config.yaml",
             "share/doc/node-client/copyright", "share/doc/node-client/changelog.gz",
             "share/lintian/overrides/node-client", "etc/node-client/config.yaml"]
    # The manifest names the files as installed (below PREFIX); each one landed below DESTDIR.
    manifest = (build_dir / "install_manifest.txt").read_text().split()
    assert sorted(manifest) == sorted(f"{prefix}/{f}" for f in files)
    staged = sorted(str(p.relative_to(root)) for p in stage.rglob("*") if not p.is_dir())
    assert staged == sorted(files)
    assert_stripped_and_runs(root / "bin/node-client")
    unit = (root / "lib/systemd/system/node-client.service").read_text()
    assert (f"ExecStart={prefix}/bin/node-client -config {prefix}/etc/node-client/config.yaml "
            "-token-file ${CREDENTIALS_DIRECTORY}/token\n") in unit
    assert f"LoadCredential=token:{prefix}/etc/node-client/token\n" in unit
    config = root / "etc/node-client/config.yaml"
    assert oct(config.stat().st_mode & 0o777) == "0o600"
    assert config.read_bytes() == (REPO / "packaging/config.yaml").read_bytes()

    # A second install leaves an edited configuration (which may hold the token) alone.
    config.write_text("node:\n  token: \"edited\"\n")
    make_install()
    assert config.read_text() == "node:\n  token: \"edited\"\n"
