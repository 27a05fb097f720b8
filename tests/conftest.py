import pytest

from quorvel import _quorvel_core
from support import Finalised


@pytest.fixture
def core():
    return _quorvel_core


@pytest.fixture
def finalised():
    return Finalised()
