"""A BERT encoder forward pass in numpy (inference only, float32).

Enough of BERT for sentence-embedding models of the MiniLM family: learned absolute position
embeddings, post-LayerNorm encoder layers with exact (erf) GELU, and masked mean pooling.
Everything is batched: a batch of B sequences padded to its longest length L runs as
(B*L, hidden) matrix products, and attention as (B, heads, L, L) batched products, with no
Python loop over tokens.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from dataclasses import dataclass

import numpy as np

__all__ = ["BertConfig", "BertEncoder", "gelu_erf"]

# Abramowitz & Stegun 7.1.26: |erf(x) - approximation| <= 1.5e-7 for all x, below float32's
# resolution near 1 and far below what the GELU output needs.
_AS_A = tuple(np.float32(a) for a in (0.254829592, -0.284496736, 1.421413741, -1.453152027, 1.061405429))
_AS_P_OVER_SQRT2 = np.float32(0.3275911 / math.sqrt(2.0))


def gelu_erf(x: np.ndarray, scratch: tuple[np.ndarray, np.ndarray, np.ndarray] | None = None) -> np.ndarray:
    """GELU(x) = x * (1 + erf(x / sqrt(2))) / 2, computed in place on a float32 array `x`.

    Written without a sign test (numpy's masked `where=` is slow): with
    q = (1 - erf(|x| / sqrt(2))) / 2, GELU(x) = x / 2 + |x| * (1/2 - q). `scratch`, three
    arrays of x's shape and dtype, avoids allocations. Returns `x`.
    """
    if scratch is None:
        scratch = (np.empty_like(x), np.empty_like(x), np.empty_like(x))
    a, t, acc = scratch
    a1, a2, a3, a4, a5 = _AS_A
    np.abs(x, out=a)
    # t = 1 / (1 + p |z|) with z = x / sqrt(2)
    np.multiply(a, _AS_P_OVER_SQRT2, out=t)
    t += np.float32(1.0)
    np.reciprocal(t, out=t)
    # acc = t * (a1 + t * (a2 + t * (a3 + t * (a4 + t * a5))))
    np.multiply(t, a5, out=acc)
    acc += a4
    acc *= t
    acc += a3
    acc *= t
    acc += a2
    acc *= t
    acc += a1
    acc *= t
    # times exp(-z^2) = exp(-x^2 / 2), computed in t's buffer: acc = 1 - erf(|z|) = 2q
    np.square(a, out=t)
    t *= np.float32(-0.5)
    np.exp(t, out=t)
    acc *= t
    # x / 2 + |x| * (1/2 - q)
    acc *= np.float32(-0.5)
    acc += np.float32(0.5)
    acc *= a
    x *= np.float32(0.5)
    x += acc
    return x


def _layer_norm(x: np.ndarray, weight: np.ndarray, bias: np.ndarray, eps: float) -> np.ndarray:
    """LayerNorm over the last axis, in place on `x` (2-D, float32)."""
    mean = x.mean(axis=-1, keepdims=True)
    x -= mean
    var = np.einsum("ij,ij->i", x, x)[:, None]
    var *= np.float32(1.0 / x.shape[-1])
    var += np.float32(eps)
    np.sqrt(var, out=var)
    x /= var
    x *= weight
    x += bias
    return x


@dataclass(frozen=True)
class BertConfig:
    vocab_size: int = 30522
    hidden_size: int = 384
    num_hidden_layers: int = 6
    num_attention_heads: int = 12
    intermediate_size: int = 1536
    max_position_embeddings: int = 512
    type_vocab_size: int = 2
    layer_norm_eps: float = 1e-12
    hidden_act: str = "gelu"

    @classmethod
    def from_dict(cls, values: Mapping[str, object]) -> "BertConfig":
        known = {f for f in cls.__dataclass_fields__}
        return cls(**{k: v for k, v in values.items() if k in known})  # type: ignore[arg-type]


@dataclass
class _Layer:
    qkv_w: np.ndarray  # (hidden, 3 * hidden), query part pre-scaled by 1 / sqrt(head_dim)
    qkv_b: np.ndarray
    out_w: np.ndarray  # (hidden, hidden)
    out_b: np.ndarray
    ln1_w: np.ndarray
    ln1_b: np.ndarray
    ff1_w: np.ndarray  # (hidden, intermediate)
    ff1_b: np.ndarray
    ff2_w: np.ndarray  # (intermediate, hidden)
    ff2_b: np.ndarray
    ln2_w: np.ndarray
    ln2_b: np.ndarray


class BertEncoder:
    """Runs a BERT encoder from a dictionary of its tensors (Hugging Face names).

    `tensors` may use the plain names (``embeddings.word_embeddings.weight``,
    ``encoder.layer.0.attention.self.query.weight``, ...) or carry a ``bert.`` prefix.
    """

    # Rows of the feed-forward block processed at once: keeps the (rows, intermediate)
    # activation and the GELU passes over it in cache.
    FEED_FORWARD_ROWS = 256

    def __init__(self, tensors: Mapping[str, np.ndarray], config: BertConfig) -> None:
        if config.hidden_act not in ("gelu", "gelu_python"):
            raise ValueError(f"unsupported activation {config.hidden_act!r}; this encoder runs exact GELU")
        if config.hidden_size % config.num_attention_heads:
            raise ValueError("hidden_size must be a multiple of num_attention_heads")
        self.config = config
        prefix = "bert." if "bert.embeddings.word_embeddings.weight" in tensors else ""

        def get(name: str) -> np.ndarray:
            try:
                value = tensors[prefix + name]
            except KeyError:
                raise ValueError(f"the model's weights have no tensor {prefix + name!r}") from None
            return np.ascontiguousarray(value, dtype=np.float32)

        h = config.hidden_size
        self.head_dim = h // config.num_attention_heads
        self.word_embeddings = get("embeddings.word_embeddings.weight")
        self.position_embeddings = get("embeddings.position_embeddings.weight")
        token_type = get("embeddings.token_type_embeddings.weight")
        # Every input is one segment (token type 0): fold its embedding into the positions.
        self.position_embeddings = self.position_embeddings + token_type[0]
        self.embeddings_ln_w = get("embeddings.LayerNorm.weight")
        self.embeddings_ln_b = get("embeddings.LayerNorm.bias")
        if self.word_embeddings.shape != (config.vocab_size, h):
            raise ValueError(f"word embeddings of shape {self.word_embeddings.shape}, expected {(config.vocab_size, h)}")

        scale = np.float32(1.0 / math.sqrt(self.head_dim))
        self.layers: list[_Layer] = []
        for i in range(config.num_hidden_layers):
            p = f"encoder.layer.{i}."
            q_w = get(p + "attention.self.query.weight") * scale
            q_b = get(p + "attention.self.query.bias") * scale
            k_w, k_b = get(p + "attention.self.key.weight"), get(p + "attention.self.key.bias")
            v_w, v_b = get(p + "attention.self.value.weight"), get(p + "attention.self.value.bias")
            self.layers.append(_Layer(
                # torch Linear stores (out, in); transposed once here so every product is x @ W.
                qkv_w=np.ascontiguousarray(np.concatenate([q_w, k_w, v_w], axis=0).T),
                qkv_b=np.concatenate([q_b, k_b, v_b]),
                out_w=np.ascontiguousarray(get(p + "attention.output.dense.weight").T),
                out_b=get(p + "attention.output.dense.bias"),
                ln1_w=get(p + "attention.output.LayerNorm.weight"),
                ln1_b=get(p + "attention.output.LayerNorm.bias"),
                ff1_w=np.ascontiguousarray(get(p + "intermediate.dense.weight").T),
                ff1_b=get(p + "intermediate.dense.bias"),
                ff2_w=np.ascontiguousarray(get(p + "output.dense.weight").T),
                ff2_b=get(p + "output.dense.bias"),
                ln2_w=get(p + "output.LayerNorm.weight"),
                ln2_b=get(p + "output.LayerNorm.bias"),
            ))

    @property
    def max_positions(self) -> int:
        return self.position_embeddings.shape[0]

    def hidden_states(self, input_ids: np.ndarray, attention_mask: np.ndarray) -> np.ndarray:
        """Last hidden states, shape (B, L, hidden), for (B, L) token ids and 0/1 mask."""
        batch, length = input_ids.shape
        if length > self.max_positions:
            raise ValueError(f"sequence of {length} tokens exceeds the model's {self.max_positions} positions")
        cfg = self.config
        h, heads, d = cfg.hidden_size, cfg.num_attention_heads, self.head_dim
        rows = batch * length

        x = self.word_embeddings[input_ids.reshape(-1)]  # (rows, h), a fresh array
        x.reshape(batch, length, h)[...] += self.position_embeddings[:length]
        _layer_norm(x, self.embeddings_ln_w, self.embeddings_ln_b, cfg.layer_norm_eps)

        # Additive key mask: 0 for tokens, a large negative number for padding.
        mask_bias = np.where(attention_mask[:, None, None, :] > 0, np.float32(0.0), np.float32(-1e9))
        mask_bias = mask_bias.astype(np.float32, copy=False)
        needs_mask = not bool(attention_mask.all())

        ff_rows = min(rows, self.FEED_FORWARD_ROWS)
        ff_buf = np.empty((ff_rows, cfg.intermediate_size), dtype=np.float32)
        ff_scratch = (np.empty_like(ff_buf), np.empty_like(ff_buf), np.empty_like(ff_buf))
        for layer in self.layers:
            # Self-attention.
            qkv = x @ layer.qkv_w
            qkv += layer.qkv_b
            qkv = qkv.reshape(batch, length, 3, heads, d).transpose(2, 0, 3, 1, 4)  # (3, B, H, L, d)
            q, k, v = qkv[0], qkv[1], qkv[2]
            scores = q @ k.transpose(0, 1, 3, 2)  # (B, H, L, L)
            if needs_mask:
                scores += mask_bias
            scores -= scores.max(axis=-1, keepdims=True)
            np.exp(scores, out=scores)
            scores /= scores.sum(axis=-1, keepdims=True)
            context = scores @ v  # (B, H, L, d)
            context = context.transpose(0, 2, 1, 3).reshape(rows, h)
            attn = context @ layer.out_w
            attn += layer.out_b
            attn += x
            x = _layer_norm(attn, layer.ln1_w, layer.ln1_b, cfg.layer_norm_eps)

            # Feed-forward, in row blocks so the wide activation stays in cache.
            out = np.empty_like(x)
            for start in range(0, rows, ff_rows):
                stop = min(start + ff_rows, rows)
                n = stop - start
                inner = np.matmul(x[start:stop], layer.ff1_w, out=ff_buf[:n])
                inner += layer.ff1_b
                gelu_erf(inner, tuple(buffer[:n] for buffer in ff_scratch))
                np.matmul(inner, layer.ff2_w, out=out[start:stop])
            out += layer.ff2_b
            out += x
            x = _layer_norm(out, layer.ln2_w, layer.ln2_b, cfg.layer_norm_eps)
        return x.reshape(batch, length, h)

    def mean_pooled(self, input_ids: np.ndarray, attention_mask: np.ndarray) -> np.ndarray:
        """Masked mean of the last hidden states, shape (B, hidden)."""
        states = self.hidden_states(input_ids, attention_mask)
        mask = attention_mask.astype(np.float32)
        summed = np.einsum("blh,bl->bh", states, mask)
        counts = np.maximum(mask.sum(axis=1, keepdims=True), np.float32(1e-9))
        return summed / counts
