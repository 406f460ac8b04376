import pytest

from lanternfolio import _native


@pytest.fixture
def native():
    return _native
