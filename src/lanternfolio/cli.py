"""The `lanternfolio` command: index a folder of documents, search it, describe and check it.

    lanternfolio index PATH... --out DIR      walk, chunk, embed, add and save (incremental)
    lanternfolio search DIR "query"           hybrid, vector or keyword search, table or JSON lines
    lanternfolio info DIR                     counts, dimension, encoding, bytes, model
    lanternfolio validate DIR                 full check of the saved index

Errors are one line on standard error saying what to do; the exit code is 0 on success, 1 on a
failure and 2 on a usage error.
"""

from __future__ import annotations

import contextlib
import json
import re
import sys
import time
from collections.abc import Iterator
from pathlib import Path

import click
from rich.console import Console
from rich.markup import escape
from rich.table import Table

import lanternfolio
from lanternfolio import LanternFolioError
from lanternfolio.folder import (
    FolderIndex,
    SUPPORTED_EXTENSIONS,
    jsonable_metadata,
    parse_where,
)

_STOPWORDS = frozenset(
    "a an and are as at be by do does for from how i in into is it of on or the this to what when "
    "where which who why with you your".split())


class CliError(click.ClickException):
    """A failure reported as one line, exit code 1."""

    exit_code = 1

    def show(self, file=None) -> None:  # one line, no usage text
        click.echo(f"error: {self.format_message()}", err=True)


@contextlib.contextmanager
def _errors() -> Iterator[None]:
    """Turns the library's exceptions into one-line errors with exit code 1."""
    try:
        yield
    except click.ClickException:
        raise
    except LanternFolioError as error:  # includes FolderIndexError and ModelNotFoundError
        raise CliError(str(error).splitlines()[0] if str(error) else type(error).__name__) from None
    except OSError as error:
        where = f" ({error.filename})" if getattr(error, "filename", None) else ""
        raise CliError(f"{error.strerror or error}{where}") from None


def _stderr(quiet: bool) -> Console:
    return Console(stderr=True, quiet=quiet, highlight=False)


@contextlib.contextmanager
def _progress_display(console: Console, enabled: bool):
    """Yields `start(description, total) -> advance(n)` drawing Rich bars on standard error."""
    if not enabled:
        yield lambda description, total: (lambda n: None)
        return
    from rich.progress import (BarColumn, MofNCompleteColumn, Progress, SpinnerColumn,
                               TextColumn, TimeElapsedColumn, TimeRemainingColumn)

    columns = [SpinnerColumn(), TextColumn("{task.description:<17}"), BarColumn(),
               MofNCompleteColumn(), TimeElapsedColumn(), TextColumn("eta"), TimeRemainingColumn()]
    with Progress(*columns, console=console) as bar:
        def finish_open_tasks() -> None:  # a step of unknown size is done when the next starts
            for task in bar.tasks:
                if task.total is None:
                    bar.update(task.id, total=task.completed)

        def start(description: str, total: int | None):
            finish_open_tasks()
            task = bar.add_task(description, total=total)
            return lambda n: bar.advance(task, n)

        yield start
        finish_open_tasks()


@contextlib.contextmanager
def _spinner(console: Console, message: str, enabled: bool):
    if not enabled:
        yield
        return
    with console.status(message):
        yield


def _load_embedder(name: str, model_path: str | None):
    from lanternfolio.embeddings import embedder_from_name

    try:
        return embedder_from_name(name, model_path=model_path)
    except ValueError as error:
        raise click.BadParameter(str(error), param_hint="'--embedder'") from None


@click.group(context_settings={"help_option_names": ["-h", "--help"], "max_content_width": 100})
@click.version_option(lanternfolio.__version__, prog_name="lanternfolio")
def main() -> None:
    """LanternFolio: index a folder of documents and search it (vector, keyword, hybrid)."""


@main.command()
@click.argument("paths", nargs=-1, required=True,
                type=click.Path(exists=True, file_okay=True, dir_okay=True, path_type=Path))
@click.option("--out", "-o", "out", required=True, type=click.Path(file_okay=False, path_type=Path),
              help="Index folder to create or update.")
@click.option("--include", multiple=True, metavar="GLOB",
              help="Index only files matching GLOB (relative path or name); repeatable.")
@click.option("--exclude", multiple=True, metavar="GLOB",
              help="Skip files and folders matching GLOB; repeatable. Hidden folders, __pycache__ "
                   "and node_modules are always skipped.")
@click.option("--embedder", default=None, metavar="NAME",
              help="minilm (all-MiniLM-L6-v2, the default) or hashing[-N] (word hashing, no model; "
                   "lexical only). An existing index keeps the one it was built with.")
@click.option("--model-path", type=click.Path(exists=True, path_type=str), default=None,
              help="Folder or zip with model.safetensors and tokenizer.json (default: the installed "
                   "model package, or $LANTERNFOLIO_MODEL_DIR).")
@click.option("--encoding", type=click.Choice(["i8", "f16", "bf16", "f32"]), default="i8", show_default=True,
              help="Row encoding of a new index.")
@click.option("--max-characters", type=click.IntRange(50, 100_000), default=800, show_default=True,
              help="Chunk size of a new index.")
@click.option("--overlap", "overlap_characters", type=click.IntRange(0, 10_000), default=100,
              show_default=True, help="Characters shared by consecutive chunks of a new index.")
@click.option("--batch-size", type=click.IntRange(1, 4096), default=32, show_default=True,
              help="Texts embedded per batch.")
@click.option("--quiet", "-q", is_flag=True, help="No progress bars; only the summary line.")
def index(paths, out, include, exclude, embedder, model_path, encoding, max_characters,
          overlap_characters, batch_size, quiet) -> None:
    """Index the documents under PATH... into the folder --out.

    Files: .txt .md .rst .py .html (HTML stripped to text). Running again on the same --out is
    incremental: unchanged files are skipped, changed files replaced, deleted files removed.
    """
    console = _stderr(quiet)
    for path in paths:
        if path.is_file() and path.suffix.lower() not in SUPPORTED_EXTENSIONS:
            click.echo(f"skipped {path} (not one of {', '.join(SUPPORTED_EXTENSIONS)})", err=True)
    if overlap_characters >= max_characters:
        raise click.BadParameter("must be smaller than --max-characters", param_hint="'--overlap'")
    started = time.perf_counter()
    with _errors():
        from lanternfolio.embeddings import describe_embedder

        if FolderIndex.exists(out):
            folder = FolderIndex.open(out)
            recorded = folder.embedder_info["name"]
            with _spinner(console, f"Loading the model ({recorded})", not quiet):
                model = _load_embedder(embedder or recorded, model_path)
            folder.check_embedder(describe_embedder(model))
        else:
            if out.exists() and any(out.iterdir()):
                raise CliError(f"{out} exists and is not a LanternFolio index; choose an empty or new folder")
            with _spinner(console, "Loading the model", not quiet):
                model = _load_embedder(embedder or "minilm", model_path)
            folder = FolderIndex.create(out, describe_embedder(model), encoding=encoding,
                                        max_characters=max_characters,
                                        overlap_characters=overlap_characters)
        with _progress_display(console, not quiet) as start:
            report = folder.update(list(paths), model, include=include, exclude=exclude,
                                   batch_size=batch_size, progress=start)
        if report.modified or report.touched or not (out / "index").exists():
            with _spinner(console, f"Saving to {out}", not quiet):
                folder.save()
    for skipped in report.skipped:
        click.echo(f"skipped {skipped}", err=True)
    elapsed = time.perf_counter() - started
    click.echo(
        f"{out}: {len(report.added)} added, {len(report.changed)} changed, {len(report.removed)} removed, "
        f"{report.unchanged} unchanged files; {folder.index.active_chunk_count} chunks "
        f"({report.chunks_added} new) in {elapsed:.1f} s")
    if not folder.manifest["files"]:
        console.print(f"note: no {', '.join(SUPPORTED_EXTENSIONS)} files were found")


def _stem(word: str) -> str:
    for suffix in ("ing", "ed", "es", "s"):
        if word.endswith(suffix) and not word.endswith("ss") and len(word) - len(suffix) >= 3:
            return word[: -len(suffix)]
    return word


def _query_terms(query: str, matched: list[str]) -> list[str]:
    """Words to highlight: the query's (lightly stemmed, stop words dropped) and the matched terms."""
    words = {_stem(w) for w in re.findall(r"\w+", query.lower()) if len(w) > 1 and w not in _STOPWORDS}
    words.update(t.lower() for t in matched)
    return sorted(words, key=len, reverse=True)


def _snippet(text: str, terms: list[str], width: int = 220) -> str:
    """The window of `text` with the most query terms, the terms in bold (Rich markup)."""
    flat = " ".join(text.split())
    pattern = re.compile(r"\b(?:" + "|".join(re.escape(t) for t in terms) + r")\w*", re.IGNORECASE) if terms else None
    matches = list(pattern.finditer(flat)) if pattern else []
    start = 0
    if matches and len(flat) > width:
        # The window, starting a little before some match, that holds the most matches.
        best, best_count = 0, 0
        for first in matches:
            begin = max(0, first.start() - 30)
            count = sum(1 for m in matches if begin <= m.start() and m.end() <= begin + width)
            if count > best_count:
                best, best_count = begin, count
        start = min(best, max(0, len(flat) - width))
        if start:
            space = flat.find(" ", start)
            start = space + 1 if 0 <= space < start + 20 else start
    window = flat[start:start + width]
    prefix = "…" if start > 0 else ""
    suffix = "…" if start + width < len(flat) else ""
    if not pattern:
        return prefix + escape(window) + suffix
    out, last = [], 0
    for match in pattern.finditer(window):
        out.append(escape(window[last:match.start()]))
        out.append(f"[bold yellow]{escape(match.group(0))}[/bold yellow]")
        last = match.end()
    out.append(escape(window[last:]))
    return prefix + "".join(out) + suffix


def _display_path(path: str) -> str:
    try:
        return str(Path(path).relative_to(Path.cwd()))
    except ValueError:
        return path


@main.command()
@click.argument("directory", metavar="DIR", type=click.Path(path_type=Path))
@click.argument("query")
@click.option("--mode", type=click.Choice(["hybrid", "vector", "keyword"]), default="hybrid", show_default=True)
@click.option("--where", "where_json", metavar="JSON", default=None,
              help='Metadata filter, e.g. \'{"extension": ".md"}\' or '
                   '\'{"modified": {"$gte": {"$date": "2024-01-01"}}}\'. Fields: path, extension, '
                   "size, modified, position.")
@click.option("--limit", "-n", type=click.IntRange(1, 10_000), default=10, show_default=True)
@click.option("--alpha", type=click.FloatRange(0.0, 1.0), default=0.6, show_default=True,
              help="Hybrid weight of the vector side (1 = vector only, 0 = keyword only).")
@click.option("--json", "as_json", is_flag=True, help="One JSON object per hit instead of a table.")
@click.option("--model-path", type=click.Path(exists=True, path_type=str), default=None,
              help="Folder or zip with the model's files, if not the installed package.")
def search(directory, query, mode, where_json, limit, alpha, as_json, model_path) -> None:
    """Search the index in DIR for QUERY."""
    where = None
    if where_json is not None:
        try:
            where = parse_where(where_json)
        except ValueError as error:
            raise click.BadParameter(str(error).splitlines()[0], param_hint="'--where'") from None
    if not query.strip():
        raise click.BadParameter("the query is empty", param_hint="QUERY")
    with _errors():
        folder = FolderIndex.open(directory)
        embedder = None if mode == "keyword" else folder.embedder_for_queries(model_path=model_path)
        hits = folder.search(query, mode=mode, embedder=embedder, limit=limit, where=where, alpha=alpha)

    if as_json:
        for rank, hit in enumerate(hits, 1):
            metadata = jsonable_metadata(hit["metadata"])
            record = {"rank": rank, "score": hit["score"], "path": metadata.get("path", hit["document_id"]),
                      "position": metadata.get("position"), "document_id": hit["document_id"],
                      "chunk_id": hit["chunk_id"], "text": hit["text"], "metadata": metadata}
            for key in ("vector_score", "keyword_score", "matched_terms"):
                if key in hit:
                    record[key] = hit[key]
            click.echo(json.dumps(record, ensure_ascii=False))
        return

    console = Console(highlight=False, soft_wrap=False)
    if not hits:
        console.print(f"no results for {escape(query)!r} ({mode})")
        return
    table = Table(title=f"{mode} search: {escape(query)}", show_lines=True, expand=True)
    table.add_column("#", justify="right", no_wrap=True)
    table.add_column("score", justify="right", no_wrap=True)
    table.add_column("path", overflow="fold", ratio=1)
    table.add_column("snippet", ratio=3)
    for rank, hit in enumerate(hits, 1):
        metadata = hit["metadata"]
        terms = _query_terms(query, hit.get("matched_terms", []))
        location = _display_path(str(metadata.get("path", hit["document_id"])))
        if "position" in metadata:
            location += f" #{metadata['position']}"
        table.add_row(str(rank), f"{hit['score']:.3f}", escape(location), _snippet(hit["text"], terms))
    console.print(table)


@main.command()
@click.argument("directory", metavar="DIR", type=click.Path(path_type=Path))
@click.option("--json", "as_json", is_flag=True, help="As one JSON object.")
def info(directory, as_json) -> None:
    """Describe the index in DIR: counts, dimension, encoding, bytes on disk, model."""
    with _errors():
        details = FolderIndex.open(directory).info()
    if as_json:
        click.echo(json.dumps(details, indent=1))
        return
    embedder = details["embedder"]
    model = embedder["name"] + (f" ({embedder['fingerprint'][:19]}…)" if "fingerprint" in embedder else "")
    rows = [
        ("index", details["directory"]),
        ("files", f"{details['files']:,} ({details['documents']:,} with text)"),
        ("chunks", f"{details['active_chunks']:,} active, {details['tombstoned_chunks']:,} deleted"),
        ("dimension", str(details["dimension"])),
        ("metric / encoding", f"{details['metric']} / {details['encoding']}"),
        ("bytes on disk", f"{details['bytes_on_disk']:,}"),
        ("model", model),
        ("chunking", f"{details['chunking']['max_characters']} characters, "
                     f"{details['chunking']['overlap_characters']} overlap"),
        ("updated", str(details["updated"] or details["created"])),
    ]
    width = max(len(name) for name, _ in rows)
    for name, value in rows:
        click.echo(f"{name:<{width}}  {value}")


@main.command()
@click.argument("directory", metavar="DIR", type=click.Path(path_type=Path))
def validate(directory) -> None:
    """Check the index in DIR: every checksum, the engine's invariants, the manifest."""
    from lanternfolio import Index

    with _errors():
        manifest = FolderIndex.read_manifest(directory)
        Index.validate(directory / "index")
        folder = FolderIndex.open(directory)
        expected = sum(entry["chunks"] for entry in manifest["files"].values())
        if folder.index.active_chunk_count != expected:
            raise CliError(
                f"{directory}: the manifest lists {expected} chunks but the index holds "
                f"{folder.index.active_chunk_count}; re-index with `lanternfolio index PATH --out {directory}`")
    click.echo(f"{directory}: valid ({folder.index.active_chunk_count:,} chunks, "
               f"{len(manifest['files']):,} files)")


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
