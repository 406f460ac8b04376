"""Saves and loads in directories that hold more than an index: links, special files, other
people's files, a full disk, compressed payloads that expand without end, NUL in paths."""

import hashlib
import json
import os
import pathlib
import struct
import subprocess
import sys
import textwrap

import pytest

from lanternfolio import _native

Index = _native.Index


def small_index(text="apple banana"):
    index = Index(3, encoding="f32")
    index.add([{"id": "a", "chunks": [{"text": text, "embedding": [1, 0, 0]}]}])
    return index


def tree(directory):
    """Every path below `directory` with its bytes (links as their target text)."""
    out = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = pathlib.Path(root) / name
            if path.is_symlink():
                out[str(path.relative_to(directory))] = "-> " + os.readlink(path)
            elif path.is_file():
                out[str(path.relative_to(directory))] = path.read_bytes()
    return out


@pytest.fixture
def outside(tmp_path):
    """A directory of the user's that no save may touch."""
    directory = tmp_path / "outside"
    (directory / "nested").mkdir(parents=True)
    (directory / "precious.txt").write_text("keep me")
    (directory / "nested" / "more.txt").write_text("and me")
    return directory


class TestLinksInsideTheIndexDirectory:
    @pytest.mark.parametrize("fresh", [True, False], ids=["first save", "later save"])
    def test_snapshots_link_is_refused_and_its_target_untouched(self, tmp_path, outside, fresh):
        index_dir = tmp_path / "index"
        if not fresh:
            small_index().save(index_dir)
            (index_dir / ".snapshots").rename(tmp_path / "moved-away")
        index_dir.mkdir(exist_ok=True)
        (index_dir / ".snapshots").symlink_to(outside)
        before = tree(outside)
        with pytest.raises(_native.PersistenceError, match=r"\.snapshots.*symbolic link"):
            small_index("new").save(index_dir)
        assert tree(outside) == before

    def test_dangling_lock_link_creates_nothing(self, tmp_path):
        index_dir = tmp_path / "index"
        index_dir.mkdir()
        target = tmp_path / "planted"
        (index_dir / ".save.lock").symlink_to(target)
        with pytest.raises(_native.PersistenceError, match=r"open save lock.*symbolic link"):
            small_index().save(index_dir)
        assert not target.exists()
        assert sorted(os.listdir(index_dir)) == [".save.lock"]

    def test_manifest_link_is_refused(self, tmp_path, outside):
        index_dir = tmp_path / "index"
        index_dir.mkdir()
        (index_dir / "manifest.json").symlink_to(outside / "precious.txt")
        with pytest.raises(_native.PersistenceError, match="not a regular file"):
            small_index().save(index_dir)
        assert (outside / "precious.txt").read_text() == "keep me"


class TestOtherPeoplesFiles:
    @pytest.mark.parametrize("content", [
        '{"name": "my web app", "version": "1.0.0"}',
        "not json at all",
        json.dumps({"format_version": 4, "created_with": "another-tool"}),
    ])
    def test_foreign_manifest_is_never_overwritten(self, tmp_path, content):
        (tmp_path / "manifest.json").write_text(content)
        with pytest.raises(_native.PersistenceError, match="not an index manifest"):
            small_index().save(tmp_path)
        assert (tmp_path / "manifest.json").read_text() == content
        assert not (tmp_path / ".snapshots").exists() or os.listdir(tmp_path / ".snapshots") == []

    def test_users_files_beside_a_new_index_survive_its_saves(self, tmp_path):
        mine = {"chunks.bin": b"my chunks", "vectors.vec": b"my vectors", "manifest.notes.tmp": b"notes",
                "manifest.my_draft.tmp": b"draft", "other.tmp": b"x"}
        for name, data in mine.items():
            (tmp_path / name).write_bytes(data)
        small_index().save(tmp_path)
        small_index("again").save(tmp_path)
        for name, data in mine.items():
            assert (tmp_path / name).read_bytes() == data, name
        assert Index.load(tmp_path).search([1, 0, 0])[0]["text"] == "again"


FULL_DISK = textwrap.dedent("""
    import os, resource, signal, sys
    from lanternfolio import _native
    index = _native.Index(64, encoding="f32")
    index.add([{"id": f"d{i}", "chunks": [{"text": "word " * 50, "embedding": [1.0] * 64}]} for i in range(300)])
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), resource.RLIM_INFINITY))
    try:
        index.save(sys.argv[1])
    except _native.PersistenceError as error:
        print(error)
    else:
        print("saved")
""")


def test_failed_save_removes_its_snapshot_so_later_saves_succeed(tmp_path):
    """A save that runs out of space removes its own partial snapshot (and nothing else)."""
    small_index("old").save(tmp_path)
    before = tree(tmp_path)
    for _ in range(3):  # repeated failures do not pile up
        result = subprocess.run([sys.executable, "-c", FULL_DISK, str(tmp_path), "20000"],
                                capture_output=True, text=True, timeout=120, check=True)
        assert "persistence write failed" in result.stdout, result.stdout + result.stderr
        assert tree(tmp_path) == before
    assert Index.load(tmp_path).search([1, 0, 0])[0]["text"] == "old"
    result = subprocess.run([sys.executable, "-c", FULL_DISK, str(tmp_path), str(1 << 30)],
                            capture_output=True, text=True, timeout=120, check=True)
    assert result.stdout.strip() == "saved"
    assert len(os.listdir(tmp_path / ".snapshots")) == 1


LOAD_IN_CHILD = textwrap.dedent("""
    import sys
    from lanternfolio import _native
    try:
        _native.Index.load(sys.argv[1])
    except _native.LanternFolioError as error:
        print(type(error).__name__, error)
    else:
        print("loaded")
""")


def load_in_child(directory):
    """Loads in a child process, so that a load that blocks or eats memory fails the test."""
    result = subprocess.run([sys.executable, "-c", LOAD_IN_CHILD, str(directory)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def manifest_of(directory):
    return json.loads((directory / "manifest.json").read_text())


def snapshot_of(directory):
    return directory / ".snapshots" / manifest_of(directory)["snapshot_id"]


class TestSpecialFiles:
    def test_fifo_manifest_fails_at_once(self, tmp_path):
        os.mkfifo(tmp_path / "manifest.json")
        assert load_in_child(tmp_path).startswith("PersistenceError persistence read failed")
        assert "not a regular file" in load_in_child(tmp_path)

    @pytest.mark.parametrize("device", ["/dev/zero", "/dev/urandom"])
    @pytest.mark.parametrize("victim", ["manifest.json", "vectors.vec", "chunks.bin"])
    def test_device_links_are_not_read(self, tmp_path, device, victim):
        small_index().save(tmp_path)
        path = tmp_path / victim if victim == "manifest.json" else snapshot_of(tmp_path) / victim
        if victim != "manifest.json":
            # Sizes agree with the manifest only for a regular file; a device has size 0.
            data = manifest_of(tmp_path)
            data["vector_bytes" if victim == "vectors.vec" else "chunk_bytes"] = 0
            (tmp_path / "manifest.json").write_text(json.dumps(data))
        path.unlink()
        path.symlink_to(device)
        outcome = load_in_child(tmp_path)
        assert outcome.startswith(("PersistenceError", "UnsupportedFormatError")), outcome
        assert "loaded" not in outcome

    def test_huge_manifest_is_refused_without_reading_it(self, tmp_path):
        with open(tmp_path / "manifest.json", "wb") as handle:
            handle.truncate(8 << 30)  # sparse: costs no disk
        assert "bytes, more than the 1048576 expected" in load_in_child(tmp_path)


def zstd_bomb(prefix: bytes, total: int) -> bytes:
    """One frame stating `total` bytes of content: `prefix` raw, then run-length blocks of zeros."""
    block = 128 << 10
    frame = bytearray(struct.pack("<I", 0xFD2FB528))
    frame += bytes([0xC0, 0x38]) + struct.pack("<Q", total)  # 8-byte content size, 128 KiB window
    frame += struct.pack("<I", (len(prefix) << 3) | (0 << 1))[:3] + prefix  # raw block
    left = total - len(prefix)
    while left:
        size = min(block, left)
        left -= size
        frame += struct.pack("<I", (size << 3) | (1 << 1) | (left == 0))[:3] + b"\x00"  # RLE block
    return bytes(frame)


@pytest.mark.parametrize("file, key, prefix, declared", [
    ("chunks.bin", "chunk", b"", "genuine"),            # the frame disagrees with the manifest
    ("chunks.bin", "chunk", b"", "bomb"),               # both say 16 GiB: not a chunk payload
    ("chunks.bin", "chunk", b"XXXX", "bomb"),
    ("bm25.bin", "bm25", b"VKCH", "bomb"),
])
def test_compressed_bombs_are_refused_before_expanding(tmp_path, file, key, prefix, declared):
    small_index().save(tmp_path)
    size = 16 << 30
    bomb = zstd_bomb(prefix, size)
    (snapshot_of(tmp_path) / file).write_bytes(bomb)
    data = manifest_of(tmp_path)
    data[f"{key}_bytes"] = len(bomb)
    data["checksums"][key if key != "chunk" else "chunks"] = hashlib.sha256(bomb).hexdigest()
    if declared == "bomb":
        data[f"{key}_uncompressed_bytes"] = size
    (tmp_path / "manifest.json").write_text(json.dumps(data, indent=2))
    outcome = load_in_child(tmp_path)
    assert outcome.startswith("UnsupportedFormatError"), outcome
    assert ("invalid magic" in outcome) if declared == "bomb" else ("does not match" in outcome)


@pytest.mark.parametrize("call", [
    lambda p: small_index().save(p),
    lambda p: Index.load(p),
    lambda p: Index.validate(p),
    lambda p: _native._RetrievalDatabase.load(p),
])
def test_nul_in_path_is_refused_before_touching_the_disk(tmp_path, call):
    with pytest.raises(ValueError, match="embedded null byte"):
        call(str(tmp_path / "made") + "\0rest")
    assert not (tmp_path / "made").exists()
