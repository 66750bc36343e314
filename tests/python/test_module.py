"""The module surface: exported names, constants, prefixes, final classes."""

import pytest

from orvane import _orvane


FULL_ORDER = [
    "_init_rust_logging", "reserved_setting_prefixes", "WORKER_PROTOCOL_VERSION", "CAP_STEPS", "CAP_LEASE",
    "PyQueue", "PyJob", "PyTaskConfig", "StepSession", "StepDecision", "StepSleepOutcome", "WorkerSteps",
    "AttachedSteps", "derive_step_key", "Executor", "PyResultSender", "PyJobPermit", "PyWorkflowBuilder",
    "PyWorkflowHandle", "PyWorkflowRunStatus", "PyWorkflowRun", "PyWorkflowRunNode",
]


def test_all_holds_the_built_names_in_their_fixed_order():
    names = _orvane.__all__
    assert names[:7] == FULL_ORDER[:7]
    assert len(set(names)) == len(names)
    # Names still to come may be missing, but none out of place or unknown.
    assert [n for n in FULL_ORDER if n in names] == names
    for name in names:
        assert hasattr(_orvane, name), name


def test_constants_have_their_types_and_values():
    assert type(_orvane.WORKER_PROTOCOL_VERSION) is int and _orvane.WORKER_PROTOCOL_VERSION == 1
    assert type(_orvane.CAP_STEPS) is str and _orvane.CAP_STEPS == "steps"
    assert type(_orvane.CAP_LEASE) is str and _orvane.CAP_LEASE == "lease"


def test_reserved_setting_prefixes_is_a_fresh_list_each_call():
    first = _orvane.reserved_setting_prefixes()
    assert first == [
        "auth:",
        "contract:",
        "middleware:disabled:",
        "quota:",
        "retention:",
        "orvane.webhooks",
        "webhook:",
        "webhooks:",
    ]
    first.clear()
    assert len(_orvane.reserved_setting_prefixes()) == 8


def _classes():
    return [getattr(_orvane, n) for n in _orvane.__all__ if isinstance(getattr(_orvane, n), type)]


@pytest.mark.parametrize("cls", _classes(), ids=lambda c: c.__name__)
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_module_docstring_is_empty():
    assert _orvane.__doc__ == ""


# The type name (tp_name) is what the interpreter's own messages quote.
QUALIFIED = {"WorkerSteps", "AttachedSteps", "StepSleepOutcome", "StepSession", "StepDecision", "Executor"}


def _type_name(cls):
    import ctypes

    # tp_name follows the object header and ob_size in every type object.
    return ctypes.c_char_p.from_address(id(cls) + 3 * ctypes.sizeof(ctypes.c_void_p)).value.decode()


@pytest.mark.parametrize("cls", _classes(), ids=lambda c: c.__name__)
def test_six_classes_carry_the_module_in_their_type_name_and_ten_do_not(cls):
    name = cls.__name__
    expected = f"orvane._orvane.{name}" if name in QUALIFIED else name
    assert _type_name(cls) == expected
    if name in QUALIFIED:
        assert cls.__module__ == "orvane._orvane"
    if name == "PyQueue":
        # The same name, as the interpreter quotes it.
        with pytest.raises(TypeError, match=r"^descriptor 'stats' for 'PyQueue' objects doesn't apply"):
            cls.stats(object())


def test_the_package_ships_its_type_information():
    import importlib.resources

    root = importlib.resources.files("orvane")
    assert root.joinpath("py.typed").is_file()
    assert root.joinpath("_orvane.pyi").is_file()
