"""The README's Python quick start works as printed: its snippets, run one after the other in an
interpreter of their own, with the topic on a zpb.ps URI and on a dds.ps URI, print the
servant's answer and the name of the sample the subscription received. The snippets are read
from README.md, so that this test follows every change to them."""

import os
import re

import pytest

from conftest import DDS_DOMAIN, free_port, run_interpreter, topic_port

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(HERE, "..", "..", "README.md")
BOUND = 120


def quick_start_snippets():
    """The indented code blocks of the README's section "Quick start: Python", in order."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## Quick start: Python\n", 1)[1].split("\n## ", 1)[0]
    blocks, block = [], None
    for line in section.splitlines():
        if line.startswith("    "):
            block = (block or []) + [line[4:]]
        elif not line.strip() and block is not None:
            block.append("")
        elif block is not None:
            blocks.append("\n".join(block).rstrip() + "\n")
            block = None
    if block is not None:
        blocks.append("\n".join(block).rstrip() + "\n")
    return blocks


def the_program(scheme):
    """The snippets as one program. Only the endpoints change: ports that are free in the test's
    network namespace and, for dds.ps, the topic in the test run's DDS domain."""
    snippets = quick_start_snippets()
    assert len(snippets) == 2, snippets
    program = "".join(snippets)
    topic_uris = set(re.findall(r'"(zpb\.ps://[^"]+)"', program))
    service_ports = set(re.findall(r"zpb\.rr://127\.0\.0\.1:(\d+)", program))
    assert len(topic_uris) == 1 and len(service_ports) == 1, program
    (topic_uri,), (service_port,) = topic_uris, service_ports
    port = topic_port()
    if scheme == "dds.ps":
        wanted = f"dds.ps://{DDS_DOMAIN}/vorn/readme_{port}"
    else:
        wanted = re.sub(r":\d+/", f":{port}/", topic_uri)
    program = program.replace(topic_uri, wanted)
    return program.replace(f"127.0.0.1:{service_port}", f"127.0.0.1:{free_port()}")


@pytest.mark.parametrize("scheme", ["zpb.ps", "dds.ps"])
def test_the_python_quick_start_prints_the_reply_and_the_sample_as_printed(tmp_path, scheme):
    script = tmp_path / "quick_start.py"
    script.write_text(the_program(scheme))
    env = dict(os.environ)
    # The test run's DDS participants talk over loopback alone; the README's code names no profile.
    env["FASTDDS_DEFAULT_PROFILES_FILE"] = os.path.join(HERE, "dds_loopback.xml")
    result = run_interpreter([str(script)], env, BOUND, "the quick start did not end: it hangs")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["Ping!", "gp_centering"], result.stdout + result.stderr
