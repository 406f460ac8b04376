"""A folder of documents as an index: walk, read, chunk, embed, add, and keep it up to date.

The command-line tool (``lanternfolio index`` / ``search`` / ``info`` / ``validate``) is a thin
layer over this module. An index folder ``DIR`` holds::

    DIR/index/             the engine's snapshot (Index.save / Index.load)
    DIR/lanternfolio.json  the manifest: the embedder used, chunking, and every file indexed
                           (size, modification time, sha256, chunk count)

Re-indexing into the same folder is incremental: unchanged files are skipped, changed files
replaced, and files that were deleted (or that no longer match under a folder being indexed)
removed. Queries must be embedded by the model the index was built with; the manifest records
it and :meth:`FolderIndex.embedder_for_queries` refuses another.
"""

from __future__ import annotations

import dataclasses
import datetime as _dt
import fnmatch
import hashlib
import html.parser
import json
import os
from collections.abc import Callable, Iterable, Iterator, Sequence
from pathlib import Path
from typing import Any

from lanternfolio import Index, LanternFolioError, TimestampMillis, chunk_text

__all__ = [
    "DEFAULT_EXCLUDES",
    "FolderIndex",
    "FolderIndexError",
    "SUPPORTED_EXTENSIONS",
    "UpdateReport",
    "html_to_text",
    "jsonable_metadata",
    "parse_where",
    "read_text",
    "walk_files",
]

SUPPORTED_EXTENSIONS = (".txt", ".md", ".rst", ".py", ".html", ".htm")
# Matched against every directory's and file's name: version control, caches, environments.
DEFAULT_EXCLUDES = (".*", "__pycache__", "node_modules", "*.egg-info")
MANIFEST_NAME = "lanternfolio.json"
INDEX_SUBDIR = "index"
FORMAT = "lanternfolio-folder"
FORMAT_VERSION = 1
_MAX_ID_BYTES = 512


class FolderIndexError(LanternFolioError):
    """A folder index cannot be used as asked; the message says what to do."""


# --------------------------------------------------------------------------------------------
# Reading files


class _HTMLText(html.parser.HTMLParser):
    _SKIP = {"script", "style", "noscript", "template", "svg", "head"}
    _BLOCK = {"p", "div", "br", "li", "ul", "ol", "tr", "table", "section", "article", "header",
              "footer", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "blockquote", "dt", "dd", "hr",
              "title", "main", "nav", "aside", "figure", "figcaption"}

    def __init__(self) -> None:
        super().__init__(convert_charrefs=True)
        self.parts: list[str] = []
        self.title: list[str] = []
        self._skip = 0
        self._in_title = False

    def handle_starttag(self, tag: str, attrs: list) -> None:
        if tag == "title":
            self._in_title = True
        elif tag in self._SKIP:
            self._skip += 1
        if tag in self._BLOCK:
            self.parts.append("\n")

    def handle_endtag(self, tag: str) -> None:
        if tag == "title":
            self._in_title = False
        elif tag in self._SKIP and self._skip:
            self._skip -= 1
        if tag in self._BLOCK:
            self.parts.append("\n")

    def handle_data(self, data: str) -> None:
        if self._in_title:
            self.title.append(data)
        elif not self._skip:
            self.parts.append(data)


def html_to_text(markup: str) -> str:
    """The readable text of an HTML page: title first, scripts and styles dropped."""
    parser = _HTMLText()
    parser.feed(markup)
    parser.close()
    title = " ".join("".join(parser.title).split())
    body = "".join(parser.parts)
    lines = [" ".join(line.split()) for line in body.splitlines()]
    text = "\n".join(line for line in lines if line)
    return f"{title}\n\n{text}" if title else text


def read_text(path: Path, data: bytes | None = None) -> str | None:
    """A file's text (HTML stripped to text); None for a binary file."""
    if data is None:
        data = path.read_bytes()
    if b"\0" in data[:8192]:
        return None
    text = data.decode("utf-8", errors="replace")
    if path.suffix.lower() in (".html", ".htm"):
        text = html_to_text(text)
    return text


# --------------------------------------------------------------------------------------------
# Walking


def _matches(patterns: Sequence[str], relative: str, name: str) -> bool:
    return any(fnmatch.fnmatchcase(relative, p) or fnmatch.fnmatchcase(name, p) for p in patterns)


def walk_files(paths: Iterable[str | os.PathLike[str]], *, include: Sequence[str] = (),
               exclude: Sequence[str] = (), default_excludes: bool = True) -> Iterator[Path]:
    """Files to index under `paths`, as absolute paths, each once, in a stable order.

    A file qualifies when its extension is one of SUPPORTED_EXTENSIONS, it matches one of
    `include` (when any is given) and none of `exclude`. Globs are matched against the path
    relative to the folder given and against the bare name; an excluded folder is not entered.
    A file named directly is indexed when its extension is supported, whatever the globs say.
    """
    excludes = tuple(exclude) + (DEFAULT_EXCLUDES if default_excludes else ())
    seen: set[Path] = set()
    for given in paths:
        root = Path(given).absolute()
        if root.is_file():
            if root.suffix.lower() in SUPPORTED_EXTENSIONS and root not in seen:
                seen.add(root)
                yield root
            continue
        for directory, subdirs, files in os.walk(root):
            base = Path(directory)
            relative_dir = base.relative_to(root)
            subdirs[:] = sorted(
                d for d in subdirs
                if not _matches(excludes, (relative_dir / d).as_posix(), d))
            for name in sorted(files):
                path = base / name
                relative = (relative_dir / name).as_posix()
                if path.suffix.lower() not in SUPPORTED_EXTENSIONS:
                    continue
                if include and not _matches(include, relative, name):
                    continue
                if _matches(excludes, relative, name) or not path.is_file():
                    continue
                if path not in seen:
                    seen.add(path)
                    yield path


# --------------------------------------------------------------------------------------------
# The index folder


@dataclasses.dataclass
class UpdateReport:
    added: list[str] = dataclasses.field(default_factory=list)
    changed: list[str] = dataclasses.field(default_factory=list)
    removed: list[str] = dataclasses.field(default_factory=list)
    unchanged: int = 0
    skipped: list[str] = dataclasses.field(default_factory=list)  # binary or unreadable
    chunks_added: int = 0
    chunks_removed: int = 0
    touched: int = 0  # files whose modification time changed but not their bytes

    @property
    def modified(self) -> bool:
        return bool(self.added or self.changed or self.removed)


def _document_id(path: str) -> str:
    encoded = path.encode("utf-8", errors="surrogateescape")
    if len(encoded) <= _MAX_ID_BYTES:
        return path
    digest = hashlib.sha256(encoded).hexdigest()[:16]
    tail = encoded[-(_MAX_ID_BYTES - 20):].decode("utf-8", errors="ignore")
    return f"{digest}...{tail}"


def _now_iso() -> str:
    return _dt.datetime.now(_dt.timezone.utc).isoformat(timespec="seconds")


class FolderIndex:
    """An Index of files with its manifest, in a folder (see the module docstring)."""

    def __init__(self, directory: Path, index: Index, manifest: dict) -> None:
        self.directory = directory
        self.index = index
        self.manifest = manifest

    # -- opening ------------------------------------------------------------------------

    @staticmethod
    def exists(directory: str | os.PathLike[str]) -> bool:
        return (Path(directory) / MANIFEST_NAME).is_file()

    @classmethod
    def read_manifest(cls, directory: str | os.PathLike[str]) -> dict:
        directory = Path(directory)
        path = directory / MANIFEST_NAME
        if not path.is_file():
            if directory.is_dir() and (directory / "manifest").exists():
                raise FolderIndexError(
                    f"{directory} is an engine snapshot without a {MANIFEST_NAME}; "
                    "it was not made by `lanternfolio index`")
            raise FolderIndexError(
                f"no LanternFolio index at {directory}; create one with "
                f"`lanternfolio index PATH --out {directory}`")
        try:
            manifest = json.loads(path.read_text(encoding="utf-8"))
        except (OSError, ValueError) as error:
            raise FolderIndexError(f"cannot read {path} ({error}); re-create the index with "
                                   "`lanternfolio index PATH --out DIR`") from None
        if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
            raise FolderIndexError(f"{path} is not a LanternFolio folder manifest")
        if manifest.get("version") != FORMAT_VERSION:
            raise FolderIndexError(
                f"{path} has format version {manifest.get('version')}, this LanternFolio reads "
                f"version {FORMAT_VERSION}; re-create the index")
        return manifest

    @classmethod
    def open(cls, directory: str | os.PathLike[str]) -> "FolderIndex":
        directory = Path(directory)
        manifest = cls.read_manifest(directory)
        index = Index.load(directory / INDEX_SUBDIR)
        dimension = manifest["embedder"]["dimension"]
        if index.dimension != dimension:
            raise FolderIndexError(
                f"{directory}: the index has dimension {index.dimension} but its manifest records "
                f"{dimension}; re-create the index")
        return cls(directory, index, manifest)

    @classmethod
    def create(cls, directory: str | os.PathLike[str], embedder_info: dict, *,
               encoding: str = "i8", max_characters: int = 800,
               overlap_characters: int = 100) -> "FolderIndex":
        directory = Path(directory)
        index = Index(int(embedder_info["dimension"]), "cosine", encoding)
        manifest = {
            "format": FORMAT,
            "version": FORMAT_VERSION,
            "embedder": dict(embedder_info),
            "index": {"metric": "cosine", "encoding": encoding},
            "chunking": {"max_characters": max_characters, "overlap_characters": overlap_characters},
            "created": _now_iso(),
            "updated": None,
            "files": {},
        }
        return cls(directory, index, manifest)

    # -- identity -----------------------------------------------------------------------

    @property
    def embedder_info(self) -> dict:
        return dict(self.manifest["embedder"])

    def check_embedder(self, info: dict) -> None:
        """Raises FolderIndexError unless `info` (describe_embedder) is the recorded model."""
        recorded = self.manifest["embedder"]
        if info.get("name") != recorded.get("name") or int(info.get("dimension", -1)) != recorded.get("dimension"):
            raise FolderIndexError(
                f"{self.directory} was built with the embedder {recorded.get('name')} "
                f"({recorded.get('dimension')} dimensions), not {info.get('name')} "
                f"({info.get('dimension')} dimensions); use the same embedder, or index into a new folder")
        if "fingerprint" in recorded and "fingerprint" in info and recorded["fingerprint"] != info["fingerprint"]:
            raise FolderIndexError(
                f"{self.directory} was built with {recorded['name']} weights {recorded['fingerprint']}, "
                f"but the installed weights are {info['fingerprint']}; install the same model "
                "or re-create the index")

    def embedder_for_queries(self, *, model_path: str | None = None):
        """The embedder the index was built with (raises ModelNotFoundError when it is missing)."""
        from lanternfolio.embeddings import describe_embedder, embedder_from_name

        embedder = embedder_from_name(self.manifest["embedder"]["name"], model_path=model_path)
        self.check_embedder(describe_embedder(embedder))
        return embedder

    # -- updating -----------------------------------------------------------------------

    def plan(self, paths: Sequence[str | os.PathLike[str]], *, include: Sequence[str] = (),
             exclude: Sequence[str] = (), on_file: Callable[[int], None] | None = None
             ) -> tuple[list[Path], list[str]]:
        """(files found under `paths`, recorded files to remove); `on_file(1)` per file found."""
        found = []
        for path in walk_files(paths, include=include, exclude=exclude):
            found.append(path)
            if on_file is not None:
                on_file(1)
        found_set = {str(p) for p in found}
        roots = [Path(p).absolute() for p in paths]
        removed = []
        for recorded in self.manifest["files"]:
            if recorded in found_set:
                continue
            path = Path(recorded)
            under_root = any(path == root or root in path.parents for root in roots)
            if under_root or not path.is_file():
                removed.append(recorded)
        return found, removed

    def update(self, paths: Sequence[str | os.PathLike[str]], embedder, *,
               include: Sequence[str] = (), exclude: Sequence[str] = (), batch_size: int = 32,
               progress: Callable[[str, int | None], Callable[[int], None]] | None = None) -> UpdateReport:
        """Brings the index up to date with the files under `paths`.

        `progress(description, total)` (optional) returns an `advance(n)` callable; it is called
        once per step (scanning, reading, embedding) so a caller can draw bars.
        """
        from lanternfolio.embeddings import describe_embedder

        self.check_embedder(describe_embedder(embedder))
        if progress is None:
            progress = lambda description, total: (lambda n: None)  # noqa: E731
        report = UpdateReport()
        chunking = self.manifest["chunking"]
        files: dict[str, dict] = self.manifest["files"]

        found, removed = self.plan(paths, include=include, exclude=exclude,
                                   on_file=progress("Scanning files", None))
        for recorded in removed:
            report.chunks_removed += self._delete(files[recorded]["document_id"])
            del files[recorded]
            report.removed.append(recorded)

        # Read every new or changed file; collect its chunks.
        pending: list[tuple[str, dict, list[dict]]] = []
        advance = progress("Reading files", len(found))
        for path in found:
            key = str(path)
            try:
                stat = path.stat()
                record = files.get(key)
                if record and record["size"] == stat.st_size and record["mtime_ns"] == stat.st_mtime_ns:
                    report.unchanged += 1
                    continue
                data = path.read_bytes()
            except OSError as error:
                report.skipped.append(f"{key} ({error.strerror or error})")
                continue
            finally:
                advance(1)
            digest = hashlib.sha256(data).hexdigest()
            if record and record["sha256"] == digest:
                record["mtime_ns"] = stat.st_mtime_ns  # touched, not changed
                report.unchanged += 1
                report.touched += 1
                continue
            text = read_text(path, data)
            if text is None:  # recorded with no chunks, so it is not read again until it changes
                report.skipped.append(f"{key} (binary)")
                pieces = []
            else:
                pieces = chunk_text(text, max_characters=chunking["max_characters"],
                                    overlap_characters=chunking["overlap_characters"])
            entry = {
                "document_id": record["document_id"] if record else _document_id(key),
                "size": stat.st_size,
                "mtime_ns": stat.st_mtime_ns,
                "sha256": digest,
                "chunks": len(pieces),
            }
            if text is not None:
                (report.changed if record else report.added).append(key)
            elif record:
                report.changed.append(key)
            pending.append((key, entry, pieces))

        texts = [piece["text"] for _, _, pieces in pending for piece in pieces]
        embeddings = None
        if texts:
            advance = progress("Embedding chunks", len(texts))
            encode_kwargs: dict[str, Any] = {"batch_size": batch_size}
            if _accepts_progress_callback(embedder):
                encode_kwargs["progress_callback"] = advance
            embeddings = embedder.encode(texts, **encode_kwargs)
            if not _accepts_progress_callback(embedder):
                advance(len(texts))
            if getattr(embeddings, "shape", None) != (len(texts), self.index.dimension):
                raise FolderIndexError(
                    f"the embedder returned an array of shape {getattr(embeddings, 'shape', None)} "
                    f"for {len(texts)} texts of dimension {self.index.dimension}")

        row = 0
        documents = []
        for key, entry, pieces in pending:
            report.chunks_removed += self._delete(entry["document_id"])
            path = Path(key)
            metadata = {
                "path": key,
                "extension": path.suffix.lower(),
                "size": entry["size"],
                "modified": TimestampMillis(entry["mtime_ns"] // 1_000_000),
            }
            chunks = []
            for position, piece in enumerate(pieces):
                chunks.append({"text": piece["text"], "embedding": embeddings[row],
                               "metadata": {"position": position}})
                row += 1
            if chunks:
                documents.append({"id": entry["document_id"], "metadata": metadata, "chunks": chunks})
            files[key] = entry
            report.chunks_added += len(chunks)
        if documents:
            self.index.add(documents)
        if report.modified:
            self.manifest["updated"] = _now_iso()
            if self.index.tombstoned_chunk_count > max(1000, self.index.active_chunk_count // 4):
                self.index.compact()
        return report

    def _delete(self, document_id: str) -> int:
        before = self.index.active_chunk_count
        self.index.delete_document(document_id)
        return before - self.index.active_chunk_count

    # -- saving and describing ------------------------------------------------------------

    def save(self) -> dict:
        """Saves the engine snapshot, then the manifest (atomically, by rename)."""
        self.directory.mkdir(parents=True, exist_ok=True)
        report = self.index.save(self.directory / INDEX_SUBDIR)
        manifest_path = self.directory / MANIFEST_NAME
        temporary = manifest_path.with_name(MANIFEST_NAME + ".tmp")
        temporary.write_text(json.dumps(self.manifest, indent=1, sort_keys=True) + "\n", encoding="utf-8")
        os.replace(temporary, manifest_path)
        return report

    def bytes_on_disk(self) -> int:
        total = 0
        for directory, _, files in os.walk(self.directory):
            for name in files:
                try:
                    total += (Path(directory) / name).stat().st_size
                except OSError:
                    pass
        return total

    def info(self) -> dict:
        index = self.index
        return {
            "directory": str(self.directory),
            "files": len(self.manifest["files"]),
            "documents": sum(1 for f in self.manifest["files"].values() if f["chunks"]),
            "active_chunks": index.active_chunk_count,
            "total_chunks": index.total_chunk_count,
            "tombstoned_chunks": index.tombstoned_chunk_count,
            "dimension": index.dimension,
            "metric": self.manifest["index"]["metric"],
            "encoding": self.manifest["index"]["encoding"],
            "bytes_on_disk": self.bytes_on_disk(),
            "embedder": self.embedder_info,
            "chunking": dict(self.manifest["chunking"]),
            "created": self.manifest.get("created"),
            "updated": self.manifest.get("updated"),
        }

    # -- searching ----------------------------------------------------------------------

    def search(self, query: str, *, mode: str = "hybrid", embedder=None, limit: int = 10,
               where: dict | None = None, alpha: float = 0.6) -> list[dict]:
        """Hits of `query` (`mode` is "hybrid", "vector" or "keyword"); vector and hybrid
        search need `embedder`, the one the index was built with."""
        if mode == "keyword":
            return self.index.keyword_search(query, limit=limit, where=where)
        if embedder is None:
            raise FolderIndexError(f"{mode} search needs the embedder the index was built with")
        vector = embedder.encode([query])[0]
        if mode == "vector":
            return self.index.search(vector, limit=limit, where=where)
        if mode == "hybrid":
            return self.index.hybrid_search(query, vector, limit=limit, where=where, alpha=alpha)
        raise ValueError(f"unknown search mode {mode!r}; use hybrid, vector or keyword")


def _accepts_progress_callback(embedder) -> bool:
    import inspect

    try:
        return "progress_callback" in inspect.signature(embedder.encode).parameters
    except (TypeError, ValueError):
        return False


_DATE_KEY = "$date"


def parse_where(text: str) -> dict:
    """A `where` filter from JSON; ``{"$date": "2024-05-01"}`` (ISO-8601, or milliseconds)
    stands for a TimestampMillis, so `modified` can be filtered by date."""

    def convert(value):
        if isinstance(value, dict):
            if set(value) == {_DATE_KEY}:
                return _to_timestamp(value[_DATE_KEY])
            return {k: convert(v) for k, v in value.items()}
        if isinstance(value, list):
            return [convert(v) for v in value]
        return value

    parsed = json.loads(text)
    if not isinstance(parsed, dict):
        raise ValueError("the filter must be a JSON object, e.g. '{\"extension\": \".md\"}'")
    return convert(parsed)


def _to_timestamp(value) -> TimestampMillis:
    if isinstance(value, bool):
        raise ValueError(f"{_DATE_KEY} takes an ISO-8601 date or milliseconds, not {value!r}")
    if isinstance(value, int):
        return TimestampMillis(value)
    if isinstance(value, str):
        try:
            moment = _dt.datetime.fromisoformat(value.replace("Z", "+00:00"))
        except ValueError:
            raise ValueError(f"{_DATE_KEY}: {value!r} is not an ISO-8601 date") from None
        return TimestampMillis.from_datetime(moment)
    raise ValueError(f"{_DATE_KEY} takes an ISO-8601 date or milliseconds, not {value!r}")


def jsonable_metadata(metadata: dict) -> dict:
    """Metadata with TimestampMillis values as ISO-8601 strings (UTC), for JSON output."""
    out = {}
    for key, value in metadata.items():
        if isinstance(value, TimestampMillis):
            value = value.to_datetime().isoformat(timespec="milliseconds").replace("+00:00", "Z")
        out[key] = value
    return out
