"""Argument binding of every PyQueue method, as its declaration gives it.

Each method's signature line, binding and conversions come from one
declaration; these cases hold every method to the interpreter's binding
rules and to conversion in signature order, so a new method gets them by
being declared.
"""

import inspect

import pytest

from orvane._orvane import PyQueue

# Calls that would block or need a task registry.
NOT_CALLED = {"run_worker"}


def _methods():
    out = []
    for name, member in vars(PyQueue).items():
        if callable(member) and (not name.startswith("__") or name == "__repr__"):
            out.append(name)
    return sorted(out)


def _params(name):
    return [p for p in inspect.signature(getattr(PyQueue, name)).parameters.values() if p.name != "self"]


@pytest.fixture(scope="module")
def q(tmp_path_factory):
    return PyQueue(str(tmp_path_factory.mktemp("binding") / "q.db"))


@pytest.mark.parametrize("name", _methods())
def test_every_method_binds_like_a_python_function(q, name):
    method = getattr(q, name)
    params = _params(name)
    if not params:
        with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
            method(1)
        return
    with pytest.raises(TypeError, match=rf"^{name}\(\) got an unexpected keyword argument 'bogus'$"):
        method(bogus=1)
    many = len(params) + 1
    plural = "s" if len(params) > 1 else ""
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes at most {len(params)} argument{plural} \({many} given\)$"):
        method(*range(many))
    first = params[0].name
    with pytest.raises(TypeError, match=rf"^{name}\(\) got multiple values for argument '{first}'$"):
        method(None, **{first: None})
    required = [p.name for p in params if p.default is inspect.Parameter.empty]
    if required and name not in NOT_CALLED:
        with pytest.raises(TypeError, match=rf"^{name}\(\) missing {len(required)} required argument"):
            method()


@pytest.mark.parametrize("name", [n for n in _methods() if len(_params(n)) >= 2 and n not in NOT_CALLED])
def test_the_first_failing_conversion_in_signature_order_is_reported(q, name):
    # An object no conversion accepts, in every parameter that converts: the
    # note names the first parameter of the signature.
    params = _params(name)
    with pytest.raises((TypeError, OverflowError)) as info:
        getattr(q, name)(**{p.name: object() for p in params})
    assert info.value.__notes__ == [f"while processing '{params[0].name}'"]


def test_defaults_in_the_signature_line_are_the_ones_the_binding_fills_in(q):
    # list_jobs(limit=50) is what a bare call uses: one job more than a
    # smaller page would show, none beyond.
    for _ in range(51):
        q.enqueue("t", b"")
    assert len(q.list_jobs()) == inspect.signature(PyQueue.list_jobs).parameters["limit"].default == 50
    job = q.enqueue("t", b"")
    assert job.queue == inspect.signature(PyQueue.enqueue).parameters["queue"].default
