"""What a Python servant's failure shows: its caller is told the exception's type and message,
the server's log has the traceback; KeyboardInterrupt and SystemExit go to the server's main
thread; a reply that is no text is refused at the server, naming the command."""

import concurrent.futures
import os
import subprocess
import sys
import textwrap

import pytest

import pykivcpp
from conftest import Pelkif, Vornif, check_child_output

# interface, a command without argument
SERVANTS = [("VornCmds", "Ping"), ("PelkCmds", "GetConfig"), ("WxSimCmds", "StopDisturbance")]
# how the servant answers: synchronously, by raising before it returns a future, or with a
# future that fails (or completes) later
FORMS = ["sync", "async-raise", "async-later"]


def raised_into(future, error):
    """Fails the future with `error` raised here, so that the error has a traceback."""
    try:
        raise error
    except BaseException as e:
        future.set_exception(e)
    return future


class Answering:
    """Every command answers with the outcome that make() gives, in the servant's form."""

    def __init__(self, form, make):
        self.form, self.make = form, make

    def __getattr__(self, command):
        def method(*args):
            outcome = self.make()
            if self.form == "async-later":
                future = concurrent.futures.Future()
                if isinstance(outcome, BaseException):
                    return raised_into(future, outcome)
                future.set_result(outcome)
                return future
            if isinstance(outcome, BaseException):
                raise outcome
            if self.form == "async-raise":
                future = concurrent.futures.Future()
                future.set_result(outcome)
                return future
            return outcome
        return method


def log_records(err):
    return [line for line in err.splitlines() if " qem.kiv.python - " in line]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("interface, command", SERVANTS, ids=[s[0] for s in SERVANTS])
def test_the_caller_is_told_type_and_message_and_the_server_logs_the_traceback(serve, capfd, interface, command,
                                                                                form):
    service = serve(Answering(form, lambda: ValueError("no such key \u00e9")), form != "sync", interface)
    client = service.sync_client()
    capfd.readouterr()
    for _ in range(3):
        with pytest.raises(RuntimeError) as raised:
            getattr(client, command)()
        text = str(raised.value)
        assert text.endswith("ValueError: no such key \u00e9")
        assert "\n" not in text and "At:" not in text and os.path.basename(__file__) not in text
    err = capfd.readouterr().err
    # One record: the repetitions within the throttle's interval are held back.
    records = log_records(err)
    assert len(records) == 1, err
    assert f" ERROR qem.kiv.python - Python servant {interface}.{command} failed:" in records[0]
    assert "Traceback (most recent call last):" in err
    assert f'{__file__}", line' in err and "ValueError: no such key \u00e9" in err


# interface -> an interface exception of another interface that its servant raises
FOREIGN = {"VornCmds": lambda: Pelkif.PelkException("no such block \u00e9", 5),
           "PelkCmds": lambda: Vornif.VornException("no such block \u00e9"),
           "WxSimCmds": lambda: Pelkif.PelkException("no such block \u00e9", 5)}


# The interface's callers know its own exception only: another one fails the call as any other
# exception of the servant does, with its type and description, and the server logs it.
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("interface, command", SERVANTS, ids=[s[0] for s in SERVANTS])
def test_an_exception_of_another_interface_reaches_the_caller_with_its_description(serve, capfd, interface,
                                                                                    command, form):
    raised_by_servant = FOREIGN[interface]
    service = serve(Answering(form, raised_by_servant), form != "sync", interface)
    capfd.readouterr()
    with pytest.raises(RuntimeError) as raised:
        getattr(service.sync_client(), command)()
    kind = type(raised_by_servant()).__name__
    assert str(raised.value).endswith(f"{kind}: no such block \u00e9")
    assert not isinstance(raised.value, (Pelkif.PelkException, Vornif.VornException))
    if interface != "WxSimCmds":
        assert isinstance(raised.value, pykivcpp.UnhandledRemoteException)
        assert str(raised.value).startswith("Code:7 Message:")
    records = log_records(capfd.readouterr().err)
    assert len(records) == 1 and f" ERROR qem.kiv.python - Python servant {interface}.{command} failed:" in records[0]


# the reply the servant gives -> what the caller is told about it
REPLIES = [
    (7, "is of type int, not str, bytes or bytearray"),
    (None, "is of type NoneType, not str, bytes or bytearray"),
    ("lone \udc80", "is a str that is not UTF-8 text (UnicodeEncodeError: 'utf-8' codec can't encode character "
                    "'\\udc80' in position 5: surrogates not allowed)"),
    (b"cut \xc3", "is a bytes object that is not UTF-8 text (UnicodeDecodeError: "),
    (bytearray(b"\xff"), "is a bytearray object that is not UTF-8 text (UnicodeDecodeError: "),
]


@pytest.mark.parametrize("reply, told", REPLIES, ids=["int", "None", "surrogate", "bytes", "bytearray"])
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("interface, command", [SERVANTS[0], SERVANTS[2]], ids=["zpb", "fake"])
def test_a_reply_that_is_no_text_is_refused_at_the_server(serve, capfd, interface, command, form, reply, told):
    service = serve(Answering(form, lambda: reply), form != "sync", interface)
    with pytest.raises(RuntimeError) as raised:
        getattr(service.sync_client(), command)()
    assert f"The reply of {interface}.{command} {told}" in str(raised.value)
    records = log_records(capfd.readouterr().err)
    assert len(records) == 1 and f"ERROR qem.kiv.python - The reply of {interface}.{command} {told}" in records[0]


def test_valid_replies_pass_unchanged(serve):
    replies = iter(["h\u00e9llo", b"h\xc3\xa9llo", bytearray(b"")])
    service = serve(Answering("sync", lambda: next(replies)))
    client = service.sync_client()
    assert [client.Ping() for _ in range(3)] == ["h\u00e9llo", "h\u00e9llo", ""]


# A server whose servant raises `error`, called from the main thread; the program then waits
# in the main thread for what the servant raised to arrive there.
PROCESS_PROGRAM = """
    import sys, time
    sys.path.insert(0, {tests!r})
    from conftest import Service
    from test_servant_failures import Answering

    service = Service(Answering({form!r}, lambda: {error}), {form!r} != "sync", {interface!r})
    caught = []
    try:
        try:
            getattr(service.sync_client(), {command!r})()
        except RuntimeError as e:
            caught.append(e)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            time.sleep(0.01)
        print("not raised in the main thread")
    except KeyboardInterrupt:
        print("KeyboardInterrupt in the main thread")
    finally:
        print("caller:", caught[0] if caught else "nothing")
"""


@pytest.mark.parametrize("interface, command, form, error, status, main", [
    ("VornCmds", "Ping", "sync", "SystemExit(3)", 3, None),
    ("VornCmds", "Ping", "async-later", "KeyboardInterrupt('stop')", 0, "KeyboardInterrupt in the main thread"),
    ("WxSimCmds", "StopDisturbance", "sync", "KeyboardInterrupt('stop')", 0, "KeyboardInterrupt in the main thread"),
    ("WxSimCmds", "StopDisturbance", "async-raise", "SystemExit(3)", 3, None),
])
def test_keyboard_interrupt_and_system_exit_reach_the_main_thread(interface, command, form, error, status, main):
    program = textwrap.dedent(PROCESS_PROGRAM).format(tests=os.path.dirname(os.path.abspath(__file__)),
                                                      interface=interface, command=command, form=form, error=error)
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=600)
    check_child_output(result.stdout + result.stderr)
    assert result.returncode == status, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    if main is not None:
        assert main in lines, result.stdout
    assert "not raised in the main thread" not in lines
    name = error.split("(")[0]
    told = name + (": 3" if name == "SystemExit" else ": stop")
    assert lines[-1].startswith("caller: ") and lines[-1].endswith(told), result.stdout
    assert f"WARN  qem.kiv.python - Python servant {interface}.{command} raised {told}, raised again in the main " \
           "thread" in result.stderr
