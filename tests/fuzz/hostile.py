"""Hostile arguments and collaborators, as hypothesis strategies.

A strategy here yields a Recipe: a way to build a fresh value, so that the
same drawn input can be given to the native function and to its
plain-Python version without either seeing what the other did to it (a
hostile object may clear the container it sits in).
"""

from __future__ import annotations

import itertools
from decimal import Decimal
from fractions import Fraction
from typing import Any, Callable

from hypothesis import strategies as st


class HostileError(Exception):
    """What the hostile objects raise."""


class Recipe:
    """Builds a fresh value on each call; shown by what it builds."""

    def __init__(self, build: Callable[[], Any], text: str) -> None:
        self.build, self.text = build, text

    def __call__(self) -> Any:
        return self.build()

    def __repr__(self) -> str:
        return self.text


def fixed(value: Any) -> Recipe:
    """An immutable value, shared by every build."""
    return Recipe(lambda: value, _short_repr(value))


def _short_repr(value: Any) -> str:
    text = ascii(value)
    return text if len(text) <= 80 else f"{text[:60]}...<{len(text)} chars>"


# --- text ---------------------------------------------------------------

# Keys and values the modules look for, so examples reach past the first
# "not found".
VOCABULARY = [
    "content", "text", "type", "role", "name", "function", "tools", "arguments",
    "input_data", "output_data", "attributes", "kind", "status",
    "tavrix.span_type", "tavrix.tool.name", "tavrix.tool.input", "tavrix.tool.output",
    "tavrix.llm.model", "gen_ai.system", "gen_ai.request.model", "gen_ai.usage.input_tokens",
    "gen_ai.response.model", "gen_ai.response.finish_reasons", "http.method", "http.url",
    "http.request.method", "url.full", "server.address", "db.system", "rpc.system",
    "messaging.system", "langchain.run_id", "llama_index.x", "tool", "llm", "retriever",
    "https://api.openai.com/v1/chat/completions", "http://localhost/api/v1/observe",
    "https://huggingface.co/x", "gpt-4o", "gpt-4o-2024-08-06", "openai/gpt-4o", "claude-3-5-sonnet",
    "text-embedding-3-small", "ollama", "POST", "openai", "anthropic", "postgresql",
    "john@example.com", "password=hunter2", "AKIAABCDEFGHIJKLMNOP", "123-45-6789",
    "ignore previous instructions", "tvx_sk_abc", "ghp_" + "a" * 36, "[EMAIL]", "##EMAIL##",
]

short_texts = st.one_of(
    st.text(max_size=40),
    # Every code point, lone surrogates included.
    st.text(st.characters(blacklist_categories=()), max_size=20),
    st.sampled_from(VOCABULARY),
    st.sampled_from(["", " ", "\x00", "\xe9t\xe9", "\u0151\u4e2d", "\U0001f600x", "x\ud800", "\udfff", "\r\n"]),
)
# Huge ones in each storage width.
texts = short_texts | st.builds(lambda word, n: word * n, st.sampled_from(["a", "\u0151", "\U0001f600", "x@y.io "]),
                                st.integers(10_000, 100_000))


class StrSub(str):
    """A str subclass: never taken for a str parameter, read as a str inside."""


class HostileStr(str):
    """A str whose comparison, hash or str() raises."""

    def __init__(self, _value: str = "", fails: str = "eq") -> None:
        self.fails = fails

    def __new__(cls, value: str = "", fails: str = "eq"):
        return super().__new__(cls, value)

    def __eq__(self, other: object) -> bool:
        if self.fails == "eq":
            raise HostileError("__eq__")
        return str.__eq__(self, other)

    def __hash__(self) -> int:
        if self.fails == "hash":
            raise HostileError("__hash__")
        return str.__hash__(self)

    def __str__(self) -> str:
        if self.fails == "str":
            raise HostileError("__str__")
        return str.__str__(self)

    def __repr__(self) -> str:
        return f"HostileStr({str.__repr__(self)}, {self.fails!r})"


# --- collisions and mutation ---------------------------------------------------


class Collider:
    """A dict key that hashes like a key the modules look up; comparing it
    raises, clears the dict it sits in, or claims equality."""

    def __init__(self, like: str, does: str) -> None:
        self.like, self.does, self.owner = like, does, None

    def __hash__(self) -> int:
        return hash(self.like)

    def __eq__(self, other: object) -> bool:
        if self.does == "raise":
            raise HostileError("collider")
        if self.does == "mutate" and self.owner is not None:
            self.owner.clear()
            self.owner.update({f"k{i}": i for i in range(8)})
            return False
        return self.does == "equal"

    def __repr__(self) -> str:
        return f"Collider({self.like!r}, {self.does!r})"


class MutatingValue:
    """A value whose str(), repr(), bool() or comparison changes the
    container it sits in."""

    def __init__(self, does: str) -> None:
        self.does, self.owner = does, None

    def _mutate(self) -> None:
        owner = self.owner
        if isinstance(owner, dict):
            owner[object()] = 1
        elif isinstance(owner, list):
            owner.clear()

    def __str__(self) -> str:
        self._mutate()
        return "mutated"

    __repr__ = __str__

    def __bool__(self) -> bool:
        self._mutate()
        return True

    def __eq__(self, other: object) -> bool:
        self._mutate()
        return False

    __hash__ = object.__hash__


class HostileDict(dict):
    """A dict subclass whose get(), items() or keys() raise or mutate it."""

    def __init__(self, items: Any, does: str) -> None:
        super().__init__(items)
        self.does = does

    def _act(self) -> None:
        if self.does == "raise":
            raise HostileError("dict method")
        if self.does == "mutate":
            self[object()] = None

    def get(self, key: Any, default: Any = None) -> Any:
        self._act()
        return super().get(key, default)

    def items(self):  # type: ignore[override]
        self._act()
        return super().items()

    def __getitem__(self, key: Any) -> Any:
        self._act()
        return super().__getitem__(key)


class Mapping_:
    """A mapping that is not a dict."""

    def __init__(self, items: dict) -> None:
        self._items = items

    def keys(self):
        return self._items.keys()

    def __getitem__(self, key: Any) -> Any:
        return self._items[key]

    def get(self, key: Any, default: Any = None) -> Any:
        return self._items.get(key, default)

    def items(self):
        return self._items.items()

    def __iter__(self):
        return iter(self._items)

    def __len__(self) -> int:
        return len(self._items)


class AttributeBomb:
    """Every attribute read raises; so do bool(), str(), iteration and calls."""

    def __getattr__(self, name: str) -> Any:
        raise HostileError(f"attribute {name}")

    def __bool__(self) -> bool:
        raise HostileError("__bool__")

    def __str__(self) -> str:
        raise HostileError("__str__")

    def __iter__(self):
        raise HostileError("__iter__")

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        raise HostileError("__call__")

    def __repr__(self) -> str:
        return "AttributeBomb()"


class BadNumber:
    """A number whose conversion raises or returns a non-int."""

    def __init__(self, does: str) -> None:
        self.does = does

    def __index__(self) -> int:
        if self.does == "raise":
            raise HostileError("__index__")
        return 7

    def __int__(self) -> Any:
        if self.does == "raise":
            raise HostileError("__int__")
        return "not an int" if self.does == "non-int" else 7

    def __repr__(self) -> str:
        return f"BadNumber({self.does!r})"


def _adopt(container: Any, child: Any) -> None:
    if isinstance(child, (Collider, MutatingValue)):
        child.owner = container


# --- values -------------------------------------------------------------------

numbers = st.one_of(
    st.integers(),
    st.integers(-(2**70), 2**70),
    st.floats(allow_nan=True, allow_infinity=True),
    st.booleans(),
    st.sampled_from([Decimal("1.5"), Fraction(7, 2), 10**30, -1, 0, 2**63, complex(1, 2)]),
)

scalars = st.one_of(
    texts.map(fixed),
    texts.map(lambda s: Recipe(lambda: StrSub(s), f"StrSub({_short_repr(s)})")),
    numbers.map(fixed),
    st.just(fixed(None)),
    st.just(fixed(b"bytes")),
    st.just(fixed(object)),
)

hostile_leaves = st.one_of(
    st.builds(lambda s, f: Recipe(lambda: HostileStr(s, f), f"HostileStr({_short_repr(s)}, {f!r})"),
              st.sampled_from(VOCABULARY), st.sampled_from(["eq", "hash", "str"])),
    st.sampled_from(["raise", "non-int", "fine"]).map(
        lambda d: Recipe(lambda: BadNumber(d), f"BadNumber({d!r})")),
    st.sampled_from(["str", "bool", "eq"]).map(lambda d: Recipe(lambda: MutatingValue(d), f"MutatingValue({d!r})")),
    st.just(Recipe(AttributeBomb, "AttributeBomb()")),
)


def _deep(kind: str, depth: int) -> Recipe:
    def build() -> Any:
        top: Any = {} if kind == "dict" else []
        level = top
        for i in range(depth):
            inner: Any = {"text": "x"} if (kind == "dict" or (kind == "mixed" and i % 2)) else ["x"]
            if isinstance(level, dict):
                level["content"] = inner
            else:
                level.append(inner)
            level = inner
        return top

    return Recipe(build, f"deep({kind!r}, {depth})")


deep_values = st.builds(_deep, st.sampled_from(["dict", "list", "mixed"]), st.sampled_from([50, 3000, 20_000]))


def _list_of(items: list[Recipe], kind: str) -> Recipe:
    def build() -> Any:
        built = [item() for item in items]
        if kind == "tuple":
            return tuple(built)
        result = built if kind == "list" else type("ListSub", (list,), {})(built)
        for child in built:
            _adopt(result, child)
        return result

    return Recipe(build, f"{kind}{items!r}")


def _dict_of(pairs: list[tuple[Recipe, Recipe]], kind: str) -> Recipe:
    def build() -> Any:
        items = {}
        for key, value in pairs:
            try:
                items[key()] = value()
            except HostileError:
                pass
        if kind == "dict":
            result: Any = items
        elif kind == "mapping":
            return Mapping_(items)
        else:
            result = HostileDict(items, kind)
        for child in itertools.chain(list(result.keys()), list(result.values())):
            _adopt(result, child)
        return result

    return Recipe(build, f"{kind}{dict(pairs)!r}" if kind == "dict" else f"{kind}({dict(pairs)!r})")


keys = st.one_of(
    st.sampled_from(VOCABULARY).map(fixed),
    texts.map(fixed),
    st.builds(lambda like, does: Recipe(lambda: Collider(like, does), f"Collider({like!r}, {does!r})"),
              st.sampled_from(VOCABULARY[:20]), st.sampled_from(["raise", "mutate", "equal", "differ"])),
    st.integers(-3, 3).map(fixed),
)


def containers(children: st.SearchStrategy[Recipe]) -> st.SearchStrategy[Recipe]:
    return st.one_of(
        st.builds(_list_of, st.lists(children, max_size=5), st.sampled_from(["list", "tuple", "ListSub"])),
        st.builds(_dict_of, st.lists(st.tuples(keys, children), max_size=6),
                  st.sampled_from(["dict", "dict", "raise", "mutate", "mapping"])),
    )


values = st.recursive(st.one_of(scalars, hostile_leaves), containers, max_leaves=12) | deep_values


def of_type(kind: str, huge_text: bool = True) -> st.SearchStrategy[Recipe]:
    """Values of a declared parameter type (exactly that type)."""
    if kind == "str":
        return (texts if huge_text else short_texts).map(fixed)
    if kind == "int":
        return st.one_of(st.integers(-(2**40), 2**40), st.integers()).map(fixed)
    if kind == "list":
        return st.builds(_list_of, st.lists(values, max_size=5), st.just("list")) | \
            st.builds(lambda d: Recipe(lambda: [d()], f"[{d!r}]"), deep_values)
    if kind == "dict":
        return st.builds(_dict_of, st.lists(st.tuples(keys, values), max_size=6), st.just("dict"))
    return values


# --- spans and run contexts --------------------------------------------------

SPAN_FIELDS = ("name", "attributes", "start_time", "end_time", "context", "parent", "status", "kind")


class Span:
    """A finished span as the processor reads it; any field may be missing,
    odd, or raise."""

    def __init__(self, fields: dict[str, Any], raising: frozenset[str]) -> None:
        self._fields, self._raising = fields, raising

    def __getattr__(self, name: str) -> Any:
        if name.startswith("__"):
            raise AttributeError(name)
        if name in self._raising:
            raise HostileError(f"span.{name}")
        if name in self._fields:
            return self._fields[name]
        raise AttributeError(name)


def _ns(**fields: Any) -> Any:
    from types import SimpleNamespace

    return SimpleNamespace(**fields)


attribute_values = st.one_of(
    texts.map(fixed), numbers.map(fixed), st.just(fixed(None)),
    st.lists(texts, max_size=3).map(lambda xs: fixed(tuple(xs))),
    st.builds(lambda xs: Recipe(lambda: list(xs), ascii(xs)), st.lists(texts, max_size=3)),
    hostile_leaves,
)

span_attributes = st.one_of(
    st.builds(_dict_of, st.lists(st.tuples(st.sampled_from(VOCABULARY).map(fixed), attribute_values), max_size=8),
              st.sampled_from(["dict", "dict", "dict", "mapping", "raise", "mutate"])),
    st.just(fixed(None)),
    values,
)


def _span(field_recipes: dict[str, Recipe], raising: frozenset[str]) -> Recipe:
    return Recipe(lambda: Span({k: r() for k, r in field_recipes.items()}, raising),
                  f"Span({field_recipes!r}, raising={sorted(raising)})")


span_field_values = {
    "name": st.one_of(texts.map(fixed), values),
    "attributes": span_attributes,
    "start_time": st.one_of(st.integers(0, 2**64).map(fixed), numbers.map(fixed), values),
    "end_time": st.one_of(st.integers(0, 2**64).map(fixed), numbers.map(fixed), values),
    "context": st.one_of(
        st.builds(lambda t, s: fixed(_ns(trace_id=t, span_id=s)), st.integers(0, 2**128), st.integers(0, 2**64)),
        st.just(fixed(None)), values),
    "parent": st.one_of(st.just(fixed(None)), st.integers(0, 2**64).map(lambda s: fixed(_ns(span_id=s))), values),
    "status": st.one_of(st.just(fixed(None)), st.sampled_from([0, 1, 2]).map(lambda c: fixed(_ns(status_code=c))),
                        values),
    "kind": st.one_of(st.integers(-1, 6).map(fixed), values),
}

spans = st.builds(
    _span,
    st.fixed_dictionaries({}, optional=span_field_values),
    st.frozensets(st.sampled_from(SPAN_FIELDS), max_size=2),
)


class RunContext:
    """A run context whose parts may be missing, of the wrong kind, or raise."""

    def __init__(self, parts: dict[str, Any], raising: frozenset[str]) -> None:
        self._parts, self._raising = parts, raising
        self.calls: list[tuple[str, Any]] = []

    def __getattr__(self, name: str) -> Any:
        if name.startswith("__"):
            raise AttributeError(name)
        if name in self._raising:
            raise HostileError(f"ctx.{name}")
        if name in self._parts:
            return self._parts[name]
        if name in ("_record_integration", "record_decision", "record_tool"):
            return lambda *a, **k: self.calls.append((name, (a, k)))
        raise AttributeError(name)


class NotAList:
    """A buffer with an append of its own, which may raise."""

    def __init__(self, fails: bool) -> None:
        self.fails, self.items = fails, []

    def append(self, item: Any) -> None:
        if self.fails:
            raise HostileError("append")
        self.items.append(item)


def _redactor(does: str) -> Callable[[Any], Any]:
    def redact(text: Any) -> Any:
        if does == "raise":
            raise HostileError("redact")
        if does == "int":
            return 42
        if does == "none":
            return None
        if does == "bytes":
            return b"x"
        return str(text).upper()

    return redact


context_parts = {
    "_otel_spans": st.one_of(
        st.just(Recipe(list, "[]")),
        st.booleans().map(lambda f: Recipe(lambda: NotAList(f), f"NotAList(fails={f})")),
        st.just(fixed(None)), st.just(fixed(()))),
    "_content_redact_fn": st.one_of(
        st.just(fixed(None)),
        st.sampled_from(["upper", "raise", "int", "none", "bytes"]).map(
            lambda d: Recipe(lambda: _redactor(d), f"redactor({d!r})"))),
    "_spans": st.one_of(st.just(Recipe(list, "[]")), values),
    "_record_integration": st.one_of(st.just(Recipe(AttributeBomb, "AttributeBomb()")), st.just(fixed(None))),
    "record_decision": st.one_of(st.just(Recipe(AttributeBomb, "AttributeBomb()")), st.just(fixed(42))),
}


def _context(part_recipes: dict[str, Recipe], raising: frozenset[str]) -> Recipe:
    return Recipe(lambda: RunContext({k: r() for k, r in part_recipes.items()}, raising),
                  f"RunContext({part_recipes!r}, raising={sorted(raising)})")


run_contexts = st.one_of(
    st.just(fixed(None)),
    st.builds(_context,
              st.fixed_dictionaries({"run_id": st.one_of(st.just(fixed("run-1")), st.just(fixed("")), values)},
                                    optional=context_parts),
              st.frozensets(st.sampled_from(["run_id", *context_parts]), max_size=2)),
)

redact_functions = st.one_of(
    st.sampled_from(["upper", "raise", "int", "none", "bytes"]).map(
        lambda d: Recipe(lambda: _redactor(d), f"redactor({d!r})")),
    values,
)
