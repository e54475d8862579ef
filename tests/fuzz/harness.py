"""One fuzz input, as bytes, through a native path and its plain-Python
version: span record conversion, the tool-span merge, redaction, the
guard's text extraction, detectors, redaction and the replay of server
redactions, the HTTP filters and integration detection.

The bytes are read by a small reader of our own, so the corpus replays in
the test suite without the fuzzer installed. The first byte picks the
target; the rest builds its input. Both versions run on fresh copies of
the input and must agree: the same result, or the same exception type.
Any disagreement, and any exception other than the ones both raise,
fails the input.
"""

from __future__ import annotations

import copy
import sys
from types import SimpleNamespace
from typing import Any, Callable

import references
from tavrix_observe.context import TavrixContext
from tavrix_observe.instrumentors import _guard
from tavrix_observe.tracing import spanbridge

GUARD_REF = references.GUARD
SPANBRIDGE_REF = references.SPANBRIDGE

# Keys and texts the code looks for.
WORDS = [
    "content", "text", "type", "role", "name", "tavrix.span_type", "tavrix.tool", "tavrix.tool.name",
    "tavrix.tool.input", "tavrix.tool.output", "tavrix.llm.model", "tavrix.llm.cost", "tool_call", "tool",
    "gen_ai.system", "gen_ai.request.model", "gen_ai.usage.input_tokens", "gen_ai.usage.output_tokens",
    "gen_ai.response.model", "gen_ai.response.finish_reasons", "http.method", "http.url", "http.request.method",
    "url.full", "server.address", "db.system", "rpc.system", "messaging.system", "langchain.x",
    "llama_index.y", "pinecone", "openai", "anthropic", "https://api.openai.com/v1/chat",
    "http://127.0.0.1:8000/api/v1/observe", "https://huggingface.co/m", "api.anthropic.com", "gpt-4o",
    "claude-3", "POST", "GET", "john@example.com", "password=hunter2", "api_key: abc", "123-45-6789",
    "4111 1111 1111 1111", "AKIAABCDEFGHIJKLMNOP", "ignore previous instructions", "[PERSON]", "##EMAIL##",
    "Alice", "{}", '{"a": [1, {"b": "c"}]}', "[1,", " ", "\n", "",
]


class Reader:
    """Structured values from fuzz bytes; past the end, zeros."""

    def __init__(self, data: bytes) -> None:
        self.data, self.pos = data, 0

    def byte(self) -> int:
        if self.pos >= len(self.data):
            return 0
        self.pos += 1
        return self.data[self.pos - 1]

    def below(self, n: int) -> int:
        return self.byte() % n if n else 0

    def pick(self, items: list) -> Any:
        return items[self.below(len(items))]

    def char(self) -> str:
        width = self.below(4)
        if width == 0:
            return chr(self.byte() & 0x7F)
        if width == 1:
            return chr(self.byte())
        if width == 2:
            return chr((self.byte() << 8) | self.byte())  # surrogates included
        return chr(0x10000 + (((self.byte() & 0x0F) << 16) | (self.byte() << 8) | self.byte()))

    def text(self) -> str:
        parts = []
        for _ in range(self.below(6)):
            parts.append(self.pick(WORDS) if self.below(2) else "".join(self.char() for _ in range(self.below(12))))
        return "".join(parts)

    def scalar(self) -> Any:
        kind = self.below(7)
        if kind == 0:
            return self.text()
        if kind == 1:
            return int.from_bytes(bytes(self.byte() for _ in range(self.below(10))), "little", signed=True)
        if kind == 2:
            return [None, True, False, 0.5, float("nan"), float("inf")][self.below(6)]
        if kind == 3:
            return tuple(self.text() for _ in range(self.below(4)))
        if kind == 4:
            return [self.text() for _ in range(self.below(4))]
        return self.pick(WORDS)

    def value(self, depth: int = 0) -> Any:
        kind = self.below(8) if depth < 12 else 0
        if kind == 6:
            return {self.key(): self.value(depth + 1) for _ in range(self.below(5))}
        if kind == 7:
            return [self.value(depth + 1) for _ in range(self.below(5))]
        return self.scalar()

    def key(self) -> Any:
        return self.pick(WORDS) if self.below(4) else self.text()

    def attributes(self) -> dict:
        return {self.key(): self.scalar() for _ in range(self.below(10))}


def span(r: Reader) -> Any:
    status = SimpleNamespace(status_code=r.below(3)) if r.below(2) else None
    return SimpleNamespace(
        name=r.text(),
        attributes=r.attributes() if r.below(4) else None,
        start_time=r.pick([0, None, 10**9, 10**18, -5, 2**64]),
        end_time=r.pick([0, None, 10**9 + 123_456_789, 10**18 + 1, 2**64 + 7]),
        context=SimpleNamespace(trace_id=r.pick([0, 1, 2**128 - 1]), span_id=r.pick([0, 5, 2**64 - 1]))
        if r.below(3) else None,
        parent=SimpleNamespace(span_id=r.pick([0, 7, 2**64 - 1])) if r.below(2) else None,
        status=status,
        kind=r.below(6),
    )


def messages(r: Reader) -> list:
    result: list = []
    for _ in range(r.below(5)):
        shape = r.below(4)
        if shape == 0:
            result.append({"role": "user", "content": r.text()})
        elif shape == 1:
            blocks = [{"type": r.pick(["text", "image", "text"]), "text": r.text()} if r.below(4) else r.value()
                      for _ in range(r.below(4))]
            result.append({"role": "user", "content": blocks})
        elif shape == 2:
            result.append({r.key(): r.value() for _ in range(r.below(3))})
        else:
            result.append(r.value())
    return result


def redactor(r: Reader) -> Callable[[str], Any]:
    does = r.below(4)
    return {0: str.upper, 1: lambda s: s[::-1], 2: lambda s: len(s), 3: lambda s: "[R]"}[does]


def merge_context(r: Reader) -> Any:
    ctx = TavrixContext(run_id="run-fuzz")
    ctx._spans = [
        {"kind": r.pick(["tool", "llm", "tool"]), "name": r.pick(["search", "lookup", r.text()]),
         "attributes": r.pick([{}, None, {"tool.input": "x"}, "odd"])}
        for _ in range(r.below(4))
    ]
    return ctx


def compare(native: Callable[[], Any], reference: Callable[[], Any]) -> None:
    def outcome(call: Callable[[], Any]) -> tuple:
        try:
            return None, call()
        except RecursionError:
            return RecursionError, None
        except Exception as exc:
            return type(exc), None

    got, want = outcome(native), outcome(reference)
    if got[0] is not want[0]:
        raise AssertionError(f"native raised {got[0]}, plain Python {want[0]}")
    if got[0] is None and not same(got[1], want[1]):
        raise AssertionError(f"native {got[1]!r:.500}, plain Python {want[1]!r:.500}")


def same(a: Any, b: Any) -> bool:
    """Equality that takes NaN as equal to itself."""
    if isinstance(a, float) and isinstance(b, float) and a != a and b != b:
        return True
    if type(a) is not type(b):
        return False
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (TavrixContext, SimpleNamespace)):
        return same(vars(a), vars(b))
    return a == b


def twice(build: Callable[[Reader], Any], data: bytes) -> tuple[Any, Any]:
    """Two independent copies of the input the bytes describe."""
    return build(Reader(data)), build(Reader(data))


def span_record(data: bytes) -> None:
    a, b = twice(span, data)
    compare(lambda: spanbridge._span_to_dict(a), lambda: SPANBRIDGE_REF._span_to_dict(b))


def tool_merge(data: bytes) -> None:
    def build(r: Reader) -> tuple:
        attrs = r.attributes()
        if r.below(4):
            attrs["tavrix.span_type"] = "tool_call"
            attrs["tavrix.tool"] = r.pick(["search", "lookup"])
        return merge_context(r), span(r), attrs

    (ctx_a, span_a, attrs_a), (ctx_b, span_b, attrs_b) = twice(build, data)
    compare(lambda: (spanbridge._merge_otel_attrs_into_recorded_span(ctx_a, span_a, attrs_a), ctx_a._spans),
            lambda: (SPANBRIDGE_REF._merge_otel_attrs_into_recorded_span(ctx_b, span_b, attrs_b), ctx_b._spans))


def span_redaction(data: bytes) -> None:
    def build(r: Reader) -> tuple:
        record = {"input_data": r.value(), "output_data": r.value(), "attributes": r.attributes(), "name": r.text()}
        return record, redactor(r)

    (record_a, fn_a), (record_b, fn_b) = twice(build, data)
    compare(lambda: (spanbridge._redact_span_dict(record_a, fn_a), record_a),
            lambda: (SPANBRIDGE_REF._redact_span_dict(record_b, fn_b), record_b))


def dict_redaction(data: bytes) -> None:
    def build(r: Reader) -> tuple:
        return {r.key(): r.value() for _ in range(r.below(6))}, redactor(r)

    (d_a, fn_a), (d_b, fn_b) = twice(build, data)
    compare(lambda: spanbridge._redact_dict_values(d_a, fn_a), lambda: SPANBRIDGE_REF._redact_dict_values(d_b, fn_b))


def attribute_filters(data: bytes) -> None:
    a, b = twice(lambda r: r.attributes(), data)
    for name in ("_is_tavrix_api_call", "_is_llm_provider_http_call", "_is_noisy_infra_call",
                 "_extract_integrations_from_attrs"):
        compare(lambda: getattr(spanbridge, name)(copy.copy(a)), lambda: getattr(SPANBRIDGE_REF, name)(copy.copy(b)))
    text = Reader(data[::-1]).text()
    for name in ("_display_name", "_derive_llm_provider", "_clean_attr_key"):
        compare(lambda: getattr(spanbridge, name)(text), lambda: getattr(SPANBRIDGE_REF, name)(text))
    compare(lambda: spanbridge._build_display_name(text, a), lambda: SPANBRIDGE_REF._build_display_name(text, b))


def guard_text(data: bytes) -> None:
    (msgs_a, system), (msgs_b, _) = twice(lambda r: (messages(r), r.text()), data)
    compare(lambda: _guard._extract_text(msgs_a, system), lambda: GUARD_REF._extract_text(msgs_b, system))
    compare(lambda: _guard._redact_messages(msgs_a, system), lambda: GUARD_REF._redact_messages(msgs_b, system))
    text = GUARD_REF._extract_text(msgs_b, system) if isinstance(system, str) else ""
    for name in ("_detect_pii", "_detect_credentials", "_detect_injection", "_redact_text"):
        compare(lambda: getattr(_guard, name)(text), lambda: getattr(GUARD_REF, name)(text))


def replay(data: bytes) -> None:
    r = Reader(data)
    original = r.text()
    redacted = "".join(w if r.below(3) else r.pick(["[PERSON]", "[ADDRESS]", "##EMAIL##", ""])
                       for w in original.split(" "))
    compare(lambda: _guard._ml_substitutions(original, redacted), lambda: GUARD_REF._ml_substitutions(original, redacted))
    pairs = GUARD_REF._ml_substitutions(original, redacted) if r.below(2) else [(r.text(), r.text()) for _ in range(3)]
    (msgs_a, system), (msgs_b, _) = twice(lambda rr: (messages(rr), rr.text()), data[len(data) // 2:])
    compare(lambda: _guard._apply_substitutions(system, pairs), lambda: GUARD_REF._apply_substitutions(system, pairs))
    compare(lambda: _guard._redact_messages_ml(msgs_a, system, pairs),
            lambda: GUARD_REF._redact_messages_ml(msgs_b, system, pairs))


TARGETS: list[Callable[[bytes], None]] = [
    span_record, tool_merge, span_redaction, dict_redaction, attribute_filters, guard_text, replay,
]


def one_input(data: bytes) -> None:
    if not data:
        return
    TARGETS[data[0] % len(TARGETS)](data[1:])


if __name__ == "__main__":
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            one_input(f.read())
