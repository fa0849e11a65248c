"""Node token from the token file beside the executable, or from the console prompt.

Every test runs a copy of the binary in a directory of its own, so the token file ("token.txt"
next to the executable) is private to the test. A decoy token.txt in the working directory shows
that the file is looked up beside the executable, not in the working directory.
"""

import os
import stat

import pytest

from fakes import strip_stamp

PROMPT = "请输入AI Token: ".encode("utf-8")
HB = "/api/nodes/heartbeat"


@pytest.fixture
def token_file(copied_binary, workdir):
    (workdir / "token.txt").write_text("decoy")
    return copied_binary.parent / "token.txt"


@pytest.fixture
def start(start_node, copied_binary):
    """Start the copied binary with no --token option (unless given)."""
    def go(*extra, opts=None, **kw):
        return start_node(*extra, opts={"token": None, **(opts or {})}, binary=copied_binary, **kw)
    return go


def first_auth(hub, timeout=5.0):
    return hub.wait_requests(HB, timeout=timeout)[0].header("Authorization")


def write_config(workdir, token_yaml):
    cfg = workdir / "cfg.yaml"
    cfg.write_text(f"node:\n  token: {token_yaml}\n")
    return str(cfg)


@pytest.mark.parametrize("case", ["file-crlf", "config-token", "option-token", "blank-config-token"])
def test_token_source(start, hub, tunnel_hub, token_file, workdir, case):
    opts = {}
    if case == "file-crlf":
        token_file.write_bytes(b"abc\r\n")
        expected = "abc"
    elif case == "blank-config-token":
        token_file.write_bytes(b"ftok\n")
        opts["config"] = write_config(workdir, '"   "')
        expected = "ftok"
    else:
        # A FIFO with nobody at the other end: opening it to read or to write blocks, so any use
        # of the token file would stall the start and no heartbeat would come.
        os.mkfifo(token_file)
        if case == "config-token":
            opts["config"] = write_config(workdir, "cfgtok")
            expected = "cfgtok"
        else:
            opts["token"] = " opttok "
            expected = "opttok"
    node = start(opts=opts)
    assert first_auth(hub) == f"Bearer {expected}"
    assert tunnel_hub.wait_connection(0).header("Authorization") == f"Bearer {expected}"
    assert node.stdout == b""  # no prompt
    node.assert_running()
    if case == "file-crlf":
        assert token_file.read_bytes() == b"abc\r\n"  # a token read from the file is not rewritten
    elif case != "blank-config-token":
        assert stat.S_ISFIFO(os.lstat(token_file).st_mode)


def test_blank_token_file_prompts_and_is_overwritten(start, hub, token_file):
    token_file.write_bytes(b" \r\n\t\n")
    os.chmod(token_file, 0o644)
    node = start(stdin="pipe")
    assert node.wait_stdout(lambda out: out == PROMPT) == PROMPT
    node.write(b"tok\n")
    assert first_auth(hub) == "Bearer tok"
    assert token_file.read_bytes() == b"tok"
    assert stat.S_IMODE(os.stat(token_file).st_mode) == 0o644  # an existing file keeps its bits


def test_prompt_repeats_until_a_token_is_typed_then_saves_it(start, hub, token_file):
    node = start(stdin="pipe")
    for i, line in enumerate([b"\n", b"  \t\n", b" tok \n"], start=1):
        node.wait_stdout(lambda out: out == PROMPT * i)  # asked before each read
        node.write(line)
    assert first_auth(hub) == "Bearer tok"
    assert node.stdout == PROMPT * 3
    assert token_file.read_bytes() == b"tok"
    assert stat.S_IMODE(os.stat(token_file).st_mode) == 0o600
    # One line says where the token went; none shows the token itself.
    assert [m for m in node.messages() if "token" in m] == [f"token saved to {token_file}"]
    assert not [m for m in node.messages() if "tok" in m.replace("token", "")]
    node.kill()

    # The next start finds the saved token and does not ask.
    hub.requests.clear()
    again = start(stdin="closed")
    assert first_auth(hub) == "Bearer tok"
    assert again.stdout == b""
    again.assert_running()


@pytest.mark.parametrize("typed", [None, b"tok"], ids=["stdin-closed", "no-line-end"])
def test_end_of_input_at_prompt_is_fatal(start, hub, tunnel_hub, token_file, typed):
    node = start(stdin="closed" if typed is None else "pipe")
    if typed is not None:
        node.wait_stdout(lambda out: out == PROMPT)
        node.write(typed)
        node.close_stdin()
    assert node.wait(timeout=5) == 1
    assert node.stdout == PROMPT
    lines = node.lines()
    assert len(lines) == 1 and strip_stamp(lines[0]) == "EOF"
    assert not token_file.exists()
    assert hub.requests == [] and tunnel_hub.attempts == []


def test_failed_save_is_logged_and_run_goes_on(start, hub, token_file):
    # A directory in the token file's place: reading it fails (silently), and so does writing,
    # even for root.
    token_file.mkdir()
    node = start(stdin="pipe")
    node.wait_stdout(lambda out: out == PROMPT)
    node.write(b"tok\n")
    node.wait_for_line(r"^save token failed: \S", timeout=5)
    assert first_auth(hub) == "Bearer tok"
    assert token_file.is_dir()
    node.assert_running()


def test_long_typed_token_is_read_whole(start, hub, token_file):
    # Longer than a 4096-byte read buffer, and ended by CR LF.
    token = "t" * 5000
    node = start(stdin="pipe")
    node.wait_stdout(lambda out: out == PROMPT)
    node.write(token.encode() + b"\r\n")
    assert first_auth(hub) == f"Bearer {token}"
    assert token_file.read_bytes() == token.encode()
    assert node.stdout == PROMPT


# --- A token file named by -token-file or node.tokenFile -----------------------------------------

@pytest.mark.parametrize("mode, key", [(0o600, "option"), (0o400, "option"), (0o600, "config-key")])
def test_named_token_file_keeps_the_token_off_the_command_line(start, hub, token_file, workdir, mode, key):
    secret = workdir / "secret"
    secret.write_text("  named-tok\n")
    secret.chmod(mode)
    os.mkfifo(token_file)  # token.txt beside the executable must not be touched
    if key == "option":
        node = start(opts={"token-file": str(secret)})
    else:
        cfg = workdir / "cfg.yaml"
        cfg.write_text(f"node:\n  tokenFile: {secret}\n")
        node = start(opts={"config": str(cfg)})
    assert first_auth(hub) == "Bearer named-tok"
    cmdline = (open(f"/proc/{node.proc.pid}/cmdline", "rb").read())
    assert b"named-tok" not in cmdline
    # A file without the token in it draws no warning about its mode.
    assert not [m for m in node.messages() if m.startswith("warning: ")]
    node.assert_running()


@pytest.mark.parametrize("mode", [0o640, 0o604, 0o644])
def test_token_file_readable_by_others_is_refused(start, hub, workdir, mode):
    secret = workdir / "secret"
    secret.write_text("tok\n")
    secret.chmod(mode)
    node = start(opts={"token-file": str(secret)})
    assert node.wait(timeout=10) == 1
    lines = node.lines()
    assert len(lines) == 1, lines
    assert strip_stamp(lines[0]) == (f"-token-file {secret}: token file {secret} is readable by group or others "
                                     f"(mode {mode:04o}); chmod 600 {secret}")
    assert hub.requests_to() == []


@pytest.mark.parametrize("mode, warned", [(0o644, True), (0o640, True), (0o600, False)])
def test_config_file_holding_the_token_warns_when_others_may_read_it(start, hub, workdir, mode, warned):
    cfg = workdir / "cfg.yaml"
    cfg.write_text("node:\n  token: cfgtok\n")
    cfg.chmod(mode)
    node = start(opts={"config": str(cfg)})
    assert first_auth(hub) == "Bearer cfgtok"
    warnings = [m for m in node.messages() if m.startswith("warning: ")]
    if warned:
        assert warnings == [f"warning: configuration file {cfg} holds the node token and is readable by group or "
                            f"others (mode {mode:04o}); chmod 600 {cfg}, or keep the token in a file given with "
                            "-token-file"]
    else:
        assert warnings == []
    assert b"cfgtok" not in node.stderr
    node.assert_running()
