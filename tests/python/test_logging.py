"""What the middleware logs reaches a Python program that configures nothing: warnings and
errors on the standard error stream, one line each, and nothing else; a log4cplus
properties file named by KIV_LOG4CPLUS_PROPERTIES configures it instead."""

import os
import re
import subprocess
import sys

from conftest import topic_port

# A publisher given a property that is not a whole number: the runtime warns once and goes on.
PROGRAM = """
import pykivcpp, ModVornif
tel = ModVornif.Vornif.TelFunction
publisher = tel.staticGetPublisher(pykivcpp.QemFactory(), "zpb.ps://127.0.0.1:{port}/logging", pykivcpp.PsQosList(),
                                   {{"zpb.ps.slowJoinerDelayMs": "soon"}})
publisher.close()
print("done")
"""
WARNING = "qem.kiv.common - Property zpb.ps.slowJoinerDelayMs is not a whole number: 'soon'; using 0"


def run(**environment):
    env = dict(os.environ)
    env.pop("KIV_LOG4CPLUS_PROPERTIES", None)
    env.update(environment)
    return subprocess.run([sys.executable, "-c", PROGRAM.format(port=topic_port())], env=env, capture_output=True,
                          text=True, timeout=120)


def test_without_configuration_warnings_reach_standard_error_one_line_each():
    result = run()
    assert result.stdout == "done\n", result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} WARN  " + re.escape(WARNING), lines[0])


def test_a_properties_file_named_in_the_environment_configures_logging(tmp_path):
    log = tmp_path / "kiv.log"
    properties = tmp_path / "log4cplus.properties"
    properties.write_text("log4cplus.rootLogger=INFO, file\n"
                          "log4cplus.appender.file=log4cplus::FileAppender\n"
                          f"log4cplus.appender.file.File={log}\n"
                          "log4cplus.appender.file.layout=log4cplus::PatternLayout\n"
                          "log4cplus.appender.file.layout.ConversionPattern=%p %c - %m%n\n")
    result = run(KIV_LOG4CPLUS_PROPERTIES=str(properties))
    assert (result.stdout, result.stderr) == ("done\n", "")
    assert "WARN " + WARNING + "\n" in log.read_text()
