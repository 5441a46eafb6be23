"""Runs a script inside a network namespace of its own with only loopback up,
for tools whose servers listen on every interface."""
import os
import subprocess
import sys


def enter_private_network(marker):
    """Runs the calling script again inside a new network namespace (as root,
    or through a user namespace otherwise) and brings its loopback up there.
    marker names the environment variable that says it is already inside."""
    if os.environ.get(marker) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    unshare = ["unshare", "--net"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
    env = dict(os.environ, **{marker: "1"})
    script = os.path.abspath(sys.argv[0])
    os.execvpe(unshare[0], unshare + ["--", sys.executable, script] + sys.argv[1:], env)
