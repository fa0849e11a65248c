"""WebSocket keys and masks come from the kernel's random source only: when getrandom fails, the dial
fails (and is retried like any failed dial) instead of using guessable bytes."""

import shutil
import subprocess

import pytest

from hostile import sanitized

SHIM = r"""
#include <errno.h>
#include <sys/types.h>
ssize_t getrandom(void *buf, size_t len, unsigned flags) {
  (void)buf; (void)len; (void)flags;
  errno = ENOSYS;
  return -1;
}
"""


@pytest.fixture
def no_getrandom(tmp_path, node_binary):
    if sanitized(node_binary):
        pytest.skip("a sanitizer runtime must come first among preloaded libraries")
    cc = shutil.which("cc")
    if not cc:
        pytest.skip("no C compiler")
    (tmp_path / "shim.c").write_text(SHIM)
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(tmp_path / "shim.so"), str(tmp_path / "shim.c")], check=True)
    return str(tmp_path / "shim.so")


def test_dial_fails_without_random_bytes(start_node, tunnel_hub, no_getrandom):
    node = start_node(env={"LD_PRELOAD": no_getrandom})
    _, line = node.wait_for_line(r"^tunnel error: ", timeout=5)
    assert "no random bytes for the key" in line, line
    with pytest.raises(Exception):
        tunnel_hub.wait_connection(0, timeout=1)  # no handshake ever reached the hub
    node.assert_running()
