"""Randomized comparison with a small independent float32 reference written with numpy."""

import math
import random

import pytest

np = pytest.importorskip("numpy")

from lanternfolio import _native

F = np.float32
WORDS = ["alpha", "beta", "gamma", "delta", "omega", "sigma", "kappa", "lambda", "theta", "zeta"]


def normalize(v):
    total = F(0)
    for x in v:
        total = F(total + F(x * x))
    if total == 0:
        return v.copy()
    inv = F(F(1) / np.sqrt(total))
    return (v * inv).astype(F)


def quantize(v):
    m = F(np.max(np.abs(v))) if len(v) else F(0)
    if m == 0:
        return np.zeros(len(v), dtype=np.int8), F(0)
    scale = F(m / F(127))
    inv = F(F(1) / scale)
    scaled = (v * inv).astype(F)
    rounded = np.where(scaled >= 0, np.floor(scaled + F(0.5)), np.ceil(scaled - F(0.5)))
    return np.clip(rounded, -128, 127).astype(np.int8), scale


def i8_score(row, query):
    codes, scale = row
    qcodes, qscale = query
    dot = int(np.dot(codes.astype(np.int64), qcodes.astype(np.int64)))
    return F(scale * F(F(dot) * qscale))


def bm25(texts, query, k1=F(1.2), b=F(0.75)):
    docs = [t.split() for t in texts]
    n = len(docs)
    avg = F(F(sum(len(d) for d in docs)) / F(n))
    scores, matched = {}, {}
    for term in sorted(set(query.split())):
        df = sum(1 for d in docs if term in d)
        if df == 0:
            continue
        idf = F(np.log(F(F(F(F(n) - F(df)) + F(0.5)) / F(F(df) + F(0.5))) + F(1)))
        for cid, d in enumerate(docs):
            tf = d.count(term)
            if tf == 0:
                continue
            dl = F(len(d))
            num = F(idf * F(F(k1 + F(1)) * F(tf)))
            den = F(F(k1 * F(F(F(1) - b) + F(b * F(dl / avg)))) + F(tf))
            scores[cid] = F(scores.get(cid, F(0)) + F(num / den))
            matched.setdefault(cid, []).append(term)
    return scores, matched


def ranked(scores, limit):
    return sorted(scores.items(), key=lambda kv: (-kv[1], kv[0]))[:limit]


@pytest.fixture(params=[11, 12, 13])
def corpus(request):
    rng = random.Random(request.param)
    gen = np.random.default_rng(request.param)
    n, dim = 300, 24
    texts = [" ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 12))) for _ in range(n)]
    vectors = gen.standard_normal((n, dim)).astype(F)
    vectors[::17] = vectors[3]  # exact ties
    queries = [(" ".join(rng.choice(WORDS) for _ in range(3)), gen.standard_normal(dim).astype(F)) for _ in range(10)]
    return texts, vectors, queries


def build(texts, vectors, encoding):
    index = _native.Index(vectors.shape[1], encoding=encoding)
    index.add([{"id": f"d{i}", "chunks": [{"text": t, "embedding": v}]} for i, (t, v) in enumerate(zip(texts, vectors))])
    return index


def test_int8_search_is_exact(corpus):
    texts, vectors, queries = corpus
    index = build(texts, vectors, "i8")
    rows = [quantize(normalize(v)) for v in vectors]
    for _, q in queries:
        query = quantize(normalize(q))
        expected = ranked({i: i8_score(r, query) for i, r in enumerate(rows)}, 15)
        got = [(h["chunk_id"], h["score"]) for h in index.search(q, limit=15)]
        assert got == [(i, float(s)) for i, s in expected]


def test_f32_search_matches_reference(corpus):
    texts, vectors, queries = corpus
    index = build(texts, vectors, "f32")
    rows = np.stack([normalize(v) for v in vectors])
    for _, q in queries:
        exact = rows.astype(np.float64) @ normalize(q).astype(np.float64)
        got = index.search(q, limit=10)
        for h in got:
            assert h["score"] == pytest.approx(exact[h["chunk_id"]], abs=1e-5)
        best = sorted(range(len(exact)), key=lambda i: (-exact[i], i))[:10]
        assert [h["chunk_id"] for h in got][:3] == best[:3]


def test_bm25_matches_reference(corpus):
    texts, vectors, queries = corpus
    index = build(texts, vectors, "i8")
    for text, _ in queries:
        scores, matched = bm25(texts, text)
        got = index.keyword_search(text, limit=20)
        expected = ranked(scores, 20)
        assert [h["chunk_id"] for h in got] == [i for i, _ in expected]
        for h, (i, s) in zip(got, expected):
            assert h["score"] == pytest.approx(float(s), rel=1e-6)
            assert h["matched_terms"] == matched[i]


def test_hybrid_fusion_matches_reference(corpus):
    texts, vectors, queries = corpus
    index = build(texts, vectors, "i8")
    rows = [quantize(normalize(v)) for v in vectors]
    alpha = F(0.3)
    for text, q in queries:
        query = quantize(normalize(q))
        vec = ranked({i: i8_score(r, query) for i, r in enumerate(rows)}, 50)
        kw = ranked(bm25(texts, text)[0], 50)
        cands = {}
        for rank, (i, s) in enumerate(vec, 1):
            cands.setdefault(i, {})["v"] = (rank, s)
        for rank, (i, s) in enumerate(kw, 1):
            cands.setdefault(i, {})["k"] = (rank, s)

        def norm(side):
            vals = [c[side][1] for c in cands.values() if side in c]
            lo, hi = min(vals), max(vals)
            spread = F(hi - lo)
            return lambda s: F(F(s - lo) / spread) if spread > F(1.1920929e-7) else F(1)

        nv, nk = norm("v"), norm("k")
        fused = {}
        for i, c in cands.items():
            a = F(alpha * (nv(c["v"][1]) if "v" in c else F(0)))
            b_ = F(F(F(1) - alpha) * (nk(c["k"][1]) if "k" in c else F(0)))
            fused[i] = F(a + b_)
        inf = math.inf
        order = sorted(cands, key=lambda i: (-fused[i], cands[i].get("v", (inf,))[0], cands[i].get("k", (inf,))[0], i))
        got = index.hybrid_search(text, q, limit=20, alpha=0.3)
        assert [h["chunk_id"] for h in got] == order[:20]
        # BM25 uses the C library's logf, numpy its own log: allow one ulp of difference.
        assert [h["score"] for h in got] == pytest.approx([float(fused[i]) for i in order[:20]], rel=1e-6)
