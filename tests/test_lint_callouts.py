"""The call-out lint (tools/lint_callouts.py, run by tools/test) passes on the
tree and finds each kind of direct call into Python."""

import importlib.util
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
loader_spec = importlib.util.spec_from_file_location("lint_callouts", ROOT / "tools" / "lint_callouts.py")
lint = importlib.util.module_from_spec(loader_spec)
loader_spec.loader.exec_module(lint)


def test_the_modules_call_out_only_through_the_glue():
    assert list(lint.findings()) == []


@pytest.mark.parametrize(
    "line",
    [
        "PyObject *r = PyObject_CallOneArg(f, x);",
        "nb::object v = nb::steal(PyObject_GetItem(o, k));",
        "int r = PyObject_RichCompareBool(a, b, Py_EQ);",
        "while (PyObject *item = PyIter_Next(it.ptr())) {",
        "nb::object s = checked(PyObject_Str(port.ptr()));",
        "double d = PyFloat_AsDouble(v);",
        'global("asyncio").attr("run_coroutine_threadsafe")(coroutine, loop);',
        'attr(self, "_handleOffer")(packet);',
        "e.discard_as_unraisable(self);",
    ],
)
def test_direct_calls_are_found(line):
    assert len(list(lint.check("x.cpp", line))) == 1


@pytest.mark.parametrize(
    "text",
    [
        'glue::call_method(self, "stop");',
        "PyObject *v = glue::exit_safe_call([&] { return PyObject_GetAttr(o, n); });",
        "// lint: plain C begin\nPyObject_CallNoArgs(f);\n// lint: plain C end",
        "// PyObject_Str(x) in a comment",
        # a call-out that the formatter wrapped over lines
        "if (glue::exit_safe_call(\n        [&] { return PyObject_SetItem(d, k, v); }) < 0)",
        "int r = glue::exit_safe_call([&] {\n    return PyDict_Merge(a, b,\n                        1);\n}) < 0;",
    ],
)
def test_call_outs_and_plain_c_regions_pass(text):
    assert list(lint.check("x.cpp", text)) == []


def test_a_call_after_a_wrapped_call_out_is_found():
    text = "int r = glue::exit_safe_call(\n    [&] { return PyObject_Hash(o); });\nPyObject_Str(o);"
    assert [f.split(":")[1] for f in lint.check("x.cpp", text)] == ["3"]
