"""The display name's text work done natively: the host of a URL and the
leading word of a statement, compared with urllib.parse and re (through the
plain-Python version) on random and hand-made text, on every interpreter the
suite runs on; a patched library is used as patched."""

from __future__ import annotations

import contextlib
import re
import sys
import urllib.parse

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

FAST = settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


def http_name(module, url, method="GET"):
    return module._build_display_name(method, {"http.method": method, "url.full": url})


def db_name(module, statement):
    return module._build_display_name("query", {"db.system": "postgresql", "db.statement": statement})


@contextlib.contextmanager
def python_calls_into(*files):
    """The Python functions of the given library files that run in the block."""
    calls = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename.endswith(files):
            calls.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        yield calls
    finally:
        sys.setprofile(None)


# --- the host of a URL ----------------------------------------------------

HAND_MADE_URLS = [
    "https://API.Example.COM:8443/v1/x?y=1",
    "http://user:secret@Host.example:80/path",
    "http://a@b@Final.Example/",
    "http://h.example#frag@not-host",
    "http://h.example?q=@x",
    "//no-scheme.example/path",
    "no-scheme.example/path",
    "localhost:8080/path",
    "db.internal",
    "HTTP://UPPER.EXAMPLE",
    "git+ssh://git@Repo.Example:22/x.git",
    "1http://digits.first/",
    "http:///empty-host",
    "http://:8080/only-port",
    "http://host:port-junk/",
    "http://[::1]:8080/",
    "http://[fe80::1%25eth0]/",
    "http://[::1/",
    "http://::1]/",
    "http://[v1.fe]/",
    "http://[127.0.0.1]/",
    "http://Zone%Upper.Example/",
    "http://host.example:/",
    "mailto:someone@example.com",
    "http://ho st.example/",
    " http://leading.space/",
    "http://tab\there.example/",
    "http://new\nline.example/",
    "\x00http://nul.example/",
    "http://del\x7f.example/",
    "http://exämple.com/",
    "http://ex\u2100ample.com/",
    "http://ex\uff0fample.com/",
    "https://api.openai.com/v1/chat/completions",
    "a:b",
    ":",
    "",
    "/",
    "//",
    "http:",
    "http://",
]


@pytest.mark.parametrize("url", HAND_MADE_URLS)
def test_hand_made_urls(sb, pyref, url):
    assert http_name(sb, url) == http_name(pyref, url)


def test_plain_urls_are_parsed_without_the_library(sb, pyref):
    for url in ("https://API.Example.COM:8443/v1/x?y=1", "http://user:pw@h.example/", "db.internal"):
        with python_calls_into("urllib/parse.py") as calls:
            name = http_name(sb, url)
        assert calls == [] and name == http_name(pyref, url)
    # Brackets, spaces and non-ASCII text go to the library.
    for url in ("http://[::1]/", "http://ex\u2100ample.com/", " http://x.example/"):
        with python_calls_into("urllib/parse.py") as calls:
            http_name(sb, url)
        assert "urlsplit" in calls or "urlparse" in calls


URL_TEXT = st.text(alphabet="aAzZ09.-_~:/@?#[]%;=+! \t\r\n\x00\x1f\x7f\u00e9\u2100\uff0f", max_size=30)


@st.composite
def shaped_urls(draw):
    """URLs made of the parts a parser tells apart, each sometimes odd."""
    scheme = draw(st.sampled_from(["", "http:", "HTTPS:", "git+ssh:", "x-1.2:", "1http:", "ht tp:", "a:"]))
    slashes = draw(st.sampled_from(["//", "", "/", "///"]))
    user = draw(st.sampled_from(["", "user@", "user:pw@", "a@b@", ":@", "@"]))
    host = draw(st.text(alphabet="abcXYZ019.-_%~", max_size=12))
    port = draw(st.sampled_from(["", ":", ":80", ":8443", ":x", "::", ":80:90"]))
    rest = draw(st.sampled_from(["", "/", "/path", "?q=1", "#f", "/a;p?b#c", "/@x", "?x@y"]))
    return scheme + slashes + user + host + port + rest


@FAST
@given(url=st.one_of(URL_TEXT, shaped_urls()))
def test_random_urls(sb, pyref, url):
    assert http_name(sb, url) == http_name(pyref, url)


def patch_netloc_split(stack):
    stack.enter_context(patched(urllib.parse, "_splitnetloc", lambda url, start=0: ("Patched.Example", "")))


def patch_unsafe_characters(stack):
    urllib.parse._UNSAFE_URL_BYTES_TO_REMOVE.append("x")
    stack.callback(urllib.parse._UNSAFE_URL_BYTES_TO_REMOVE.remove, "x")


def patch_hostname(stack):
    stack.enter_context(patched(urllib.parse.ParseResult, "hostname", property(lambda self: "from.property")))


def patch_code(stack):
    stack.enter_context(patched_code(urllib.parse._splitnetloc, lambda url, start=0: ("code.example", "")))


@pytest.mark.parametrize("patch", [patch_netloc_split, patch_unsafe_characters, patch_hostname, patch_code])
def test_a_patched_parser_is_used(sb, pyref, patch):
    # urlsplit keeps its answers: a new URL each time.
    url = f"http://xyz-{patch.__name__}.example/path"
    with contextlib.ExitStack() as stack:
        patch(stack)
        urllib.parse.clear_cache()
        assert http_name(sb, url) == http_name(pyref, url) != f"GET xyz-{patch.__name__}.example"
    urllib.parse.clear_cache()
    assert http_name(sb, url) == f"GET xyz-{patch.__name__}.example"


def test_long_urls_complete(sb):
    # Linear in the URL: one pass to check it, one to find the host.
    for url in ("http://" + "a" * 1_000_000, "a:" * 500_000, "http://" + "@" * 1_000_000, "//" + "x:" * 500_000):
        assert http_name(sb, url).startswith("GET ")


# --- the leading word of a statement --------------------------------------

HAND_MADE_STATEMENTS = [
    "  select id from t",
    "\u3000\u2028\x1c\x1f\u0085UPDATE t",
    "\u00a0\u200bselect",
    "stra\u00dfe",
    "\ufb01rst row",
    "\u01c5ungla",
    "\u0661\u0662\u0663 arabic digits",
    "\u00b2\u2167 numerals",
    "e\u0301t\u00e9",
    "_under_score",
    "\u00e9t\u00e9_2 x",
    "i\u0307stanbul",
    "(select 1)",
    "{ find: 1 }",
    "  ",
    "\U0001d400bold",
    "\u0130i",
]


@pytest.mark.parametrize("statement", HAND_MADE_STATEMENTS)
def test_hand_made_statements(sb, pyref, statement):
    assert db_name(sb, statement) == db_name(pyref, statement)


def test_plain_statements_are_read_without_re(sb, pyref):
    with python_calls_into("re/__init__.py") as calls:
        name = db_name(sb, "  select id from documents")
    assert calls == [] and name == "pg SELECT" == db_name(pyref, "  select id from documents")


STATEMENT_TEXT = st.text(
    alphabet=st.sampled_from(list("aZ_9 (;\t\n") + ["\u00df", "\ufb01", "\u01c5", "\u0661", "\u00b2", "\u2167",
                                                     "\u0301", "\u3000", "\u2028", "\x1c", "\u00a0", "\u200b",
                                                     "\U0001d400", "\u0130", "\u00e9"]),
    max_size=12,
)


@FAST
@given(statement=st.one_of(STATEMENT_TEXT, st.text(max_size=12)))
def test_random_statements(sb, pyref, statement):
    assert db_name(sb, statement) == db_name(pyref, statement)


def test_a_patched_matcher_is_used(sb, pyref):
    with patched(re, "match", lambda pattern, text: re.fullmatch(r"(\w)", text[:1])):
        assert db_name(sb, "select 1") == db_name(pyref, "select 1") == "pg S"
    assert db_name(sb, "select 1") == "pg SELECT"


def test_long_statements_complete(sb):
    # Linear in the statement: the strip and the word scan each pass once.
    for statement in (" " * 1_000_000 + "x", "w" * 1_000_000, "\u00e9" * 1_000_000 + " x"):
        assert db_name(sb, statement).startswith("pg ")


# --- helpers -----------------------------------------------------------------


@contextlib.contextmanager
def patched(owner, name, value):
    """`owner.<name> = value` for the block, then as it was: an inherited
    attribute is deleted again rather than set on `owner`, where it would hide
    what a base class later holds."""
    missing = object()
    original = vars(owner).get(name, missing)
    setattr(owner, name, value)
    try:
        yield
    finally:
        if original is missing:
            delattr(owner, name)
        else:
            setattr(owner, name, original)


@contextlib.contextmanager
def patched_code(function, replacement):
    code = function.__code__
    function.__code__ = replacement.__code__
    try:
        yield
    finally:
        function.__code__ = code
