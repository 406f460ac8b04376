"""LangChain's own vector-store test suite, run against our store (sync and async)."""

import pytest
from langchain_tests.integration_tests import VectorStoreIntegrationTests

from lanternfolio.integrations.langchain import LanternFolioVectorStore


class TestLanternFolioStandard(VectorStoreIntegrationTests):
    @pytest.fixture()
    def vectorstore(self):
        return LanternFolioVectorStore(self.get_embeddings())

    @property
    def has_async(self) -> bool:
        return True

    @property
    def has_get_by_ids(self) -> bool:
        return True


class TestLanternFolioStandardF32DotProduct(TestLanternFolioStandard):
    @pytest.fixture()
    def vectorstore(self):
        return LanternFolioVectorStore(self.get_embeddings(), metric="dot_product", encoding="f32")


def test_every_standard_test_is_inherited_unchanged():
    # Overriding a standard test would hide a failure of the suite this module exists to run.
    for cls in (TestLanternFolioStandard, TestLanternFolioStandardF32DotProduct):
        assert not [name for name in vars(cls) if name.startswith("test_")]
    assert len([name for name in dir(VectorStoreIntegrationTests) if name.startswith("test_")]) >= 24
