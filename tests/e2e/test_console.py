"""The token prompt on a terminal (typed token not shown, echo put back on every way out), the line
that says where the token was saved, and the line that names arguments left unparsed.

The terminal is a pseudo-terminal whose slave is the node's stdin and stdout; what the master reads
is what the user would see. The node runs from a copy of the binary, so its token file is private
to the test. The prompt on a pipe is covered by test_token.py.
"""

import os
import pty
import signal
import termios

import pytest

from fakes import wait_until

PROMPT = "请输入AI Token: ".encode("utf-8")
HB = "/api/nodes/heartbeat"
SECRET = "S3cr3t-Tok-81x"


@pytest.fixture
def start(start_node, copied_binary):
    """Start the copied binary with no token option."""
    def go(*extra, **kw):
        return start_node(*extra, opts={"token": None}, binary=copied_binary, **kw)
    return go


def fresh_terminal_attrs() -> list:
    """The settings of a pseudo-terminal as it comes new: what the node's terminal had before the
    node started (reading its own would race with the node turning the echo off)."""
    master, slave = pty.openpty()
    try:
        return termios.tcgetattr(slave)
    finally:
        os.close(master)
        os.close(slave)


def echo_on(node) -> bool:
    return bool(node.tty_attrs()[3] & termios.ECHO)


def wait_prompt_with_echo_off(node):
    """The prompt is on the screen and the terminal no longer echoes: the read is under way."""
    node.wait_stdout(lambda out: out == PROMPT)
    assert wait_until(lambda: not echo_on(node), timeout=3), \
        f"terminal echo still on while the token is read; stderr: {node.stderr!r}"


def test_typed_token_is_not_shown_and_echo_comes_back(start, hub, copied_binary):
    token_file = copied_binary.parent / "token.txt"
    before = fresh_terminal_attrs()
    assert before[3] & termios.ECHO
    node = start(stdin="tty")
    wait_prompt_with_echo_off(node)
    node.write(SECRET.encode() + b"\n")
    node.wait_for_line(r"^token saved to ", timeout=5)
    assert hub.wait_requests(HB, timeout=5)[0].header("Authorization") == f"Bearer {SECRET}"
    # Every setting is put back as it was, echo included.
    assert wait_until(lambda: node.tty_attrs() == before, timeout=3), (before, node.tty_attrs())
    # The screen shows the prompt and the end of its line, never the token.
    shown = node.wait_stdout(lambda out: len(out) > len(PROMPT), timeout=3)
    assert shown.replace(b"\r\n", b"\n") == PROMPT + b"\n"
    assert token_file.read_bytes() == SECRET.encode()
    assert [m for m in node.messages() if m.startswith("token")] == [f"token saved to {token_file}"]
    assert SECRET.encode() not in node.stderr
    node.assert_running()


@pytest.mark.parametrize("ending", ["end-of-input", "SIGINT"])
def test_echo_is_put_back_when_the_prompt_ends_early(start, hub, tunnel_hub, copied_binary, ending):
    before = fresh_terminal_attrs()
    node = start(stdin="tty")
    wait_prompt_with_echo_off(node)
    if ending == "end-of-input":
        node.write(b"\x04")  # Ctrl-D at the start of a line
        assert node.wait(timeout=5) == 1
        assert node.messages() == ["EOF"]
    else:
        node.proc.send_signal(signal.SIGINT)
        assert node.wait(timeout=5) == -signal.SIGINT  # ends as the signal would end it
    assert node.tty_attrs()[3] & termios.ECHO, "terminal left without echo"
    assert node.tty_attrs() == before
    assert not (copied_binary.parent / "token.txt").exists()
    assert hub.requests == [] and tunnel_hub.attempts == []


# Arguments after the first non-option argument, or after "--", are not parsed: one line names
# them, with the value of a token option masked. No token is found, so the prompt follows and the
# end of input on /dev/null ends the start.
@pytest.mark.parametrize("args, line", [
    (["run", "-token", SECRET], 'ignoring arguments after "run": -token ***'),
    (["run", f"--token={SECRET}"], 'ignoring arguments after "run": --token=***'),
    (["--", "-token", SECRET], 'ignoring arguments after "--": -token ***'),
    (["run", "-x", "--token", SECRET, "tail"], 'ignoring arguments after "run": -x --token *** tail'),
    (["run"], 'ignoring argument "run"'),
], ids=["run-token", "run-token-eq", "dashes-token", "run-mixed", "run-alone"])
def test_ignored_arguments_are_named_with_the_token_masked(start, hub, args, line):
    node = start(*args)
    assert node.wait(timeout=5) == 1
    assert node.messages() == [line, "EOF"]
    assert node.stdout == PROMPT
    assert SECRET.encode() not in node.stderr
    assert hub.requests == []
