"""Smoke test of an installed wheel, run by `make test-wheel` in a fresh virtual environment
that holds nothing but the wheel (no numpy, no build tools): import, add, the three searches,
save, load."""

import pathlib
import tempfile

import lanternfolio

assert "site-packages" in lanternfolio.__file__, lanternfolio.__file__
index = lanternfolio.Index(3)
index.add([{"id": "a", "metadata": {"lang": "en"}, "chunks": [{"text": "red apple pie", "embedding": [1.0, 0.0, 0.0]}]},
           {"id": "b", "chunks": [{"text": "green pear", "embedding": [0.0, 1.0, 0.0]}]}])
assert index.search([1.0, 0.1, 0.0], limit=1, where={"lang": "en"})[0]["document_id"] == "a"
assert index.keyword_search("pear")[0]["document_id"] == "b"
assert index.hybrid_search("apple", [1.0, 0.0, 0.0], limit=1)[0]["document_id"] == "a"
with tempfile.TemporaryDirectory() as directory:
    index.save(pathlib.Path(directory) / "index")
    assert lanternfolio.Index.load(pathlib.Path(directory) / "index").active_chunk_count == 2
print("wheel smoke test passed:", lanternfolio.__file__)
