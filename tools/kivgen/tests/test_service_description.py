"""The expanded description texts that the interface libraries return."""

import re

import pytest

from kivgen import dialect
from kivgen.expand import default_resolver, expand
from kivgen.model import ModelError

from conftest import description


def package_lines(text: str, name: str):
    lines = text.splitlines()
    start = lines.index(f'<package name="{name}">')
    return lines[start:lines.index("</package>", start) + 1]


@pytest.mark.parametrize("module", ["vornif", "pelkif", "vorntypes", "wxsimif"])
def test_every_line_has_a_form_of_the_dialect(modules, module):
    text = modules[module].service_description
    assert dialect.check(text, expanded=True) == []
    lines = text.split("\n")
    assert lines[0] == dialect.DECLARATION
    assert lines[-2:] == ["</types>", ""]
    assert text.count(dialect.DECLARATION) == 1


COUNTS = {
    # element: (vornif, pelkif)
    "package": (3, 2),
    "enum": (6, 4),
    "enumerator": (45, 34),
    "struct": (24, 12),
    "member": (176, 104),
    "exception": (2, 1),
    "interface": (2, 1),
    "method": (42, 12),
    "argument": (23, 4),
}


@pytest.mark.parametrize("element", sorted(COUNTS))
@pytest.mark.parametrize("module,column", [("vornif", 0), ("pelkif", 1)])
def test_text_holds_the_elements_of_its_modules(modules, module, column, element):
    text = modules[module].service_description
    starts = [l for l in text.splitlines() if re.fullmatch(rf"<{element}( .*)?>", l)]
    ends = [l for l in text.splitlines() if l == f"</{element}>"]
    assert len(starts) == len(ends) == COUNTS[element][column]


@pytest.mark.parametrize("module,expected", [("vornif", 3), ("pelkif", 2)])
def test_exception_members_are_counted_apart(modules, module, expected):
    text = modules[module].service_description.splitlines()
    inside, count = False, 0
    for line in text:
        inside = line.startswith("<exception ") or (inside and line != "</exception>")
        count += inside and line.startswith("<member ")
    assert count == expected


def test_vornif_text_holds_vorntypes_once_and_its_second_include_stands_empty(modules):
    lines = modules["vornif"].service_description.splitlines()
    includes = [i for i, l in enumerate(lines) if l == '<include href="vorntypes.xml">']
    assert len(includes) == 2
    first, second = includes
    assert lines[first + 1] == "<types>"
    assert lines[second + 1] == "</include>"
    assert lines.count('<package name="vorntypes">') == 1
    # the empty include is the one inside the pelkif file's types element
    assert lines.index('<include href="pelkif.xml">') < second < lines.index('<package name="pelkif">')


@pytest.mark.parametrize("package", ["vorntypes", "pelkif"])
def test_included_packages_are_identical_in_both_texts(modules, package):
    assert package_lines(modules["vornif"].service_description, package) == \
        package_lines(modules["pelkif"].service_description, package)


@pytest.mark.parametrize("module", ["vorntypes", "pelkif", "vornif"])
def test_package_lines_are_the_files_lines_unchanged(modules, module):
    with open(description(module), encoding="ascii") as f:
        file_text = f.read()
    assert package_lines(modules["vornif"].service_description, module) == package_lines(file_text, module)


def test_no_member_is_a_key_and_no_structure_traced(modules):
    text = modules["vornif"].service_description
    assert 'key="true"' not in text and 'trace="true"' not in text
    assert text.count('key="false"') == 176


def test_pelkif_text_is_vorntypes_then_pelkif(modules):
    lines = modules["pelkif"].service_description.splitlines()
    assert lines[:4] == [dialect.DECLARATION, "<types>", '<include href="vorntypes.xml">', "<types>"]
    assert lines.index("</include>") < lines.index('<package name="pelkif">')
    assert lines[-1] == "</types>"


def write(tmp_path, name, body):
    path = tmp_path / name
    path.write_text(dialect.DECLARATION + "\n<types>\n" + body + "</types>\n")
    return str(path)


def test_include_cycle_stands_empty_instead_of_recursing(tmp_path):
    a = write(tmp_path, "a.xml", '<include href="b.xml">\n</include>\n<package name="a">\n</package>\n')
    write(tmp_path, "b.xml", '<include href="a.xml">\n</include>\n<package name="b">\n</package>\n')
    text = expand(a, default_resolver()).text
    assert text.count('<package name="a">') == 1 and text.count('<package name="b">') == 1
    assert '<include href="a.xml">\n</include>' in text


def test_nested_include_of_a_new_file_is_expanded_in_place(tmp_path):
    a = write(tmp_path, "a.xml", '<include href="b.xml">\n</include>\n<package name="a">\n</package>\n')
    write(tmp_path, "b.xml", '<include href="c.xml">\n</include>\n<package name="b">\n</package>\n')
    write(tmp_path, "c.xml", '<package name="c">\n</package>\n')
    expansion = expand(a, default_resolver())
    order = [l for l in expansion.text.splitlines() if l.startswith("<package")]
    assert order == ['<package name="c">', '<package name="b">', '<package name="a">']
    assert [f.rsplit("/", 1)[1] for f in expansion.files] == ["c.xml", "b.xml", "a.xml"]


def test_include_of_a_missing_file_is_reported(tmp_path):
    a = write(tmp_path, "a.xml", '<include href="nowhere.xml">\n</include>\n<package name="a">\n</package>\n')
    with pytest.raises(ModelError, match="nowhere.xml"):
        expand(a, default_resolver())


GOOD = dialect.DECLARATION + '\n<types>\n<package name="p">\n<!-- a\n     b -->\n<enum name="E">\n<enumerator name="A">\n</enumerator>\n</enum>\n</package>\n</types>\n'


@pytest.mark.parametrize("broken,problem", [
    (GOOD.replace('<enumerator name="A">\n</enumerator>', '<enumerator name="A"/>'), "not a line"),
    (GOOD.replace('<enum name="E">', '<enum name="E"> '), "trailing blank"),
    (GOOD.replace('<enum name="E">', '\t<enum name="E">'), "tab"),
    (GOOD.replace('</enum>\n', '</enum>\n\n'), "empty line"),
    (GOOD.replace('     b -->', 'b -->'), "begin with a blank"),
    (GOOD.replace('<enumerator name="A">\n', '<enumerator name="A">\n<!-- x -->\n'), "comment may stand only"),
    (GOOD.replace('<package name="p">\n', '<package name="p">\n<struct trace="false" name="S">\n</struct>\n'), "needs attributes"),
    (GOOD.replace('</enum>\n', ''), "does not close"),
    (GOOD.replace('</types>\n', '</types>'), "line feed"),
    (GOOD.replace(dialect.DECLARATION + "\n", ""), "declaration"),
    (GOOD.replace('name="A"', 'name="\u00c4"'), "non-ASCII"),
    (GOOD.replace('<enumerator name="A">', '<enumerator name="A" value="0">'), "needs attributes"),
])
def test_checker_reports_lines_outside_the_dialect(broken, problem):
    assert dialect.check(GOOD, expanded=True) == []
    problems = dialect.check(broken, expanded=True)
    assert any(problem in p for p in problems), problems


def test_include_in_a_description_file_must_stand_empty():
    text = dialect.DECLARATION + '\n<types>\n<include href="x.xml">\n<types>\n<package name="x">\n</package>\n</types>\n</include>\n<package name="p">\n</package>\n</types>\n'
    assert dialect.check(text, expanded=True) == []
    assert any("stand empty" in p for p in dialect.check(text, expanded=False))
