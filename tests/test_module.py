import gc
import importlib
import re
import shutil
import subprocess
import sys
import types
import weakref

import _interpreters
import concurrent.interpreters
import pytest

import quorvel
from support import CLASS_TABLE, POOL_CLOSED

# The class table (support.CLASS_TABLE) is checked against the module here: its names
# and their order, each class's methods in method-table order, and every signature.
NAMES = ["ThreadPoolClosedError", *(cls.name for cls in CLASS_TABLE)]
CLASSES = NAMES[1:]

CONSTRUCTORS = {cls.name: eval(f"lambda core: {cls.valid_call}") for cls in CLASS_TABLE}

# Method-table order; True where the docstring is the text signature alone.
METHODS = {
    cls.name: [(method.name, method.signature, method.bare) for method in cls.methods]
    for cls in CLASS_TABLE
}


@pytest.fixture(params=CLASSES)
def cls_name(request):
    return request.param


@pytest.fixture
def instance(core, cls_name):
    return CONSTRUCTORS[cls_name](core)


def test_module_exposes_exactly_the_five_names_in_order(core):
    assert core.__all__ == NAMES
    assert type(core.__all__) is list
    assert core.__doc__ == ""
    assert {k for k in vars(core) if not k.startswith("__")} == set(NAMES)


def test_exception_class_is_a_plain_exception(core):
    error = core.ThreadPoolClosedError
    assert (error.__name__, error.__qualname__, error.__module__) == (
        "ThreadPoolClosedError", "ThreadPoolClosedError", "_quorvel_core")
    assert error.__bases__ == (Exception,)
    assert error.__doc__ is None


def test_pool_raises_the_registered_exception_class(core):
    pool = core.NativeWorkerPool(1)
    pool.close()
    with pytest.raises(core.ThreadPoolClosedError) as info:
        pool.push_global(object())
    assert type(info.value) is core.ThreadPoolClosedError
    assert info.value.args == (POOL_CLOSED,)


@pytest.mark.parametrize(("name", "signature"),
                         [(cls.name, cls.signature) for cls in CLASS_TABLE])
def test_class_identity_and_signature(core, name, signature):
    cls = getattr(core, name)
    assert repr(cls) == f"<class 'quorvel._quorvel_core.{name}'>"
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (
        name, name, "quorvel._quorvel_core")
    assert cls.__bases__ == (object,)
    assert cls.__text_signature__ == signature
    if name != "NativeWorkerPool":
        assert cls.__doc__ == ""


def test_pool_doc_is_one_sentence_after_signature(core):
    doc = core.NativeWorkerPool.__doc__
    assert "\n" not in doc and "--" not in doc
    assert doc.endswith(".") and doc.count(".") == 1
    assert all(word in doc.lower() for word in ("worker", "queu", "steal"))


def test_method_table_order(core, cls_name):
    cls = getattr(core, cls_name)
    methods = [k for k, v in vars(cls).items() if isinstance(v, types.MethodDescriptorType)]
    assert methods == [name for name, _, _ in METHODS[cls_name]]


@pytest.mark.parametrize(("cls_name", "method", "signature", "bare"), [
    (cls_name, *entry) for cls_name, entries in METHODS.items() for entry in entries
])
def test_method_signature_and_doc(core, cls_name, method, signature, bare):
    func = getattr(getattr(core, cls_name), method)
    assert func.__text_signature__ == signature
    if bare:
        assert func.__doc__ is None
    else:
        assert func.__doc__ and not func.__doc__.startswith(method)


def test_classes_cannot_be_subclassed(core, cls_name):
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (getattr(core, cls_name),), {})


def test_instances_have_no_dict_weakref_or_gc_tracking(instance):
    with pytest.raises(AttributeError):
        instance.extra = 1
    assert not hasattr(instance, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(instance)
    assert not gc.is_tracked(instance)


def test_instances_keep_object_identity_semantics(core, cls_name, instance):
    other = CONSTRUCTORS[cls_name](core)
    assert instance == instance and instance != other
    assert hash(instance) == object.__hash__(instance)
    assert re.fullmatch(rf"<quorvel\._quorvel_core\.{cls_name} object at 0x[0-9a-f]+>",
                        repr(instance))


def test_inherited_init_ignores_constructor_arguments(core):
    metrics = core.AtomicMetrics(2)
    metrics.inc_park(1)
    assert metrics.__init__(5) is None
    assert (metrics.get_park(1), metrics.get_park(4)) == (1, 0)


def test_class_attributes_are_settable(core, cls_name, instance, monkeypatch):
    cls = getattr(core, cls_name)
    monkeypatch.setattr(cls, "extra", 42, raising=False)
    assert cls.extra == 42
    assert instance.extra == 42


def test_reimport_reuses_the_process_wide_classes(core, monkeypatch):
    monkeypatch.delitem(sys.modules, "quorvel._quorvel_core")
    monkeypatch.setattr(quorvel, "_quorvel_core", core)
    fresh = importlib.import_module("quorvel._quorvel_core")
    assert fresh is not core
    assert fresh.__all__ == NAMES
    for name in NAMES:
        assert getattr(fresh, name) is getattr(core, name)


def test_only_the_init_function_is_exported(core):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", core.__file__],
                             check=True, capture_output=True, text=True).stdout
    assert [line.split()[-1] for line in listing.splitlines() if line.strip()] == [
        "PyInit__quorvel_core"]


def import_in_isolated_interpreter(code):
    interp = concurrent.interpreters.create()
    try:
        interp.exec(code)
    except concurrent.interpreters.ExecutionFailed as failure:
        return failure.excinfo
    finally:
        interp.close()
    return None


def import_in_legacy_interpreter(code):
    interp = _interpreters.create(_interpreters.new_config("legacy"))
    try:
        return _interpreters.exec(interp, code)
    finally:
        _interpreters.destroy(interp)


@pytest.mark.parametrize("run", [import_in_isolated_interpreter, import_in_legacy_interpreter],
                         ids=["isolated", "legacy"])
def test_second_interpreter_is_refused(core, run):
    failure = run("import quorvel._quorvel_core")
    assert failure is not None, "the import succeeded"
    assert (failure.type.__module__, failure.type.__name__) == ("builtins", "ImportError")

    assert sys.modules["quorvel._quorvel_core"] is core
    metrics = core.AtomicMetrics(1)
    metrics.inc_park(0)
    pool = core.NativeWorkerPool(1)
    pool.set_metrics(metrics)
    assert pool.pop_work(0) is None
    assert metrics.get_park(0) == 2
