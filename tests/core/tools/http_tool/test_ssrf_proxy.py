import base64
import contextlib
import inspect
import json
import logging
import socket
import threading
import traceback

import httpx
import pytest

from velmorix.core.tools.http_tool import ssrf_proxy


def header(record, name):
    return [v for k, v in record["headers"] if k.lower() == name.lower()]


def attempts(recorder, key):
    return httpx.get(f"{recorder}/count/{key}", trust_env=False).json()["count"]


@contextlib.contextmanager
def retries_exhausted(max_retries, url):
    """The layer's final error: the host's Exception itself, no subclass, with a fixed text."""
    with pytest.raises(Exception) as info:
        yield info
    assert type(info.value) is Exception
    assert str(info.value) == f"Reached maximum retries ({max_retries}) for URL {url}"


@pytest.fixture
def warnings_(caplog):
    caplog.set_level(logging.WARNING)

    def lines():
        return [r.getMessage() for r in caplog.records if r.name == "root" and r.levelno == logging.WARNING]

    return lines


@pytest.fixture
def no_proxy(monkeypatch):
    monkeypatch.setattr(ssrf_proxy, "SSRF_PROXY_ALL_URL", "")
    monkeypatch.setattr(ssrf_proxy, "proxies", None)


SETTINGS = (
    "import json, velmorix.core.tools.http_tool.ssrf_proxy as s\n"
    "print(json.dumps([s.SSRF_PROXY_ALL_URL, s.SSRF_PROXY_HTTP_URL, s.SSRF_PROXY_HTTPS_URL,"
    " s.SSRF_DEFAULT_MAX_RETRIES, s.proxies, s.BACKOFF_FACTOR, s.STATUS_FORCELIST,"
    " [f.__defaults__ for f in (s.make_request, s.get, s.head)]]))\n"
)
CLEAN_ENV = {
    "SSRF_PROXY_ALL_URL": "",
    "SSRF_PROXY_HTTP_URL": "",
    "SSRF_PROXY_HTTPS_URL": "",
}


@pytest.mark.parametrize(
    "env, expected",
    [
        ({}, ["", "", "", 3, None]),
        ({"SSRF_PROXY_HTTP_URL": "http://h:1"}, ["", "http://h:1", "", 3, {"http://": "http://h:1"}]),
        ({"SSRF_PROXY_HTTPS_URL": "http://s:2"}, ["", "", "http://s:2", 3, {"https://": "http://s:2"}]),
        (
            {"SSRF_PROXY_ALL_URL": "http://a:3", "SSRF_PROXY_HTTP_URL": "http://h:1",
             "SSRF_PROXY_HTTPS_URL": "http://s:2", "SSRF_DEFAULT_MAX_RETRIES": " 5 "},
            ["http://a:3", "http://h:1", "http://s:2", 5, {"http://": "http://h:1", "https://": "http://s:2"}],
        ),
        ({"SSRF_DEFAULT_MAX_RETRIES": "-1"}, ["", "", "", -1, None]),
        ({"SSRF_DEFAULT_MAX_RETRIES": "1_0"}, ["", "", "", 10, None]),
    ],
)
def test_settings_are_read_from_the_environment_at_import(python, env, expected):
    r = python(SETTINGS, env={**CLEAN_ENV, **env})
    assert r.returncode == 0, r.stderr
    all_url, http_url, https_url, retries, proxies, backoff, forcelist, defaults = json.loads(r.stdout)
    assert [all_url, http_url, https_url, retries, proxies] == expected
    assert list((proxies or {}).keys()) == list((expected[4] or {}).keys())
    assert backoff == 0.5
    assert forcelist == [429, 500, 502, 503, 504]
    assert defaults == [[retries]] * 3


@pytest.mark.parametrize("value", ["", "three", "2.5"])
def test_a_retry_count_that_is_not_an_integer_fails_the_import(python, value):
    r = python(
        "try:\n"
        "    import velmorix.core.tools.http_tool.ssrf_proxy\n"
        "except ValueError as e:\n"
        "    print('ValueError', e)\n",
        env={"SSRF_DEFAULT_MAX_RETRIES": value},
    )
    assert r.stdout.startswith("ValueError invalid literal for int() with base 10"), r.stdout + r.stderr


def test_functions_and_their_documentation():
    names = ["make_request", "get", "post", "put", "patch", "delete", "head"]
    for name in names[1:]:
        fn = getattr(ssrf_proxy, name)
        assert str(inspect.signature(fn)) == "(url: str, max_retries: int = 3, **kwargs) -> httpx.Response"
        assert fn.__doc__.splitlines()[0] == f"Make {name.upper()} request."
    assert str(inspect.signature(ssrf_proxy.make_request)) == (
        "(method: str, url: str, max_retries: int = 3, **kwargs) -> httpx.Response"
    )
    assert ssrf_proxy.make_request.__doc__.startswith("Make HTTP request with retry logic.")
    assert ssrf_proxy.__doc__ == "Proxy requests to avoid SSRF"
    assert [n for n in vars(ssrf_proxy) if n in names] == names


@pytest.mark.parametrize("name", ["get", "post", "put", "patch", "delete"])
def test_each_wrapper_sends_its_method(no_proxy, recorder, name):
    response = getattr(ssrf_proxy, name)(f"{recorder}/echo", params={"q": "1"})
    assert response.status_code == 200
    assert response.json()["method"] == name.upper()
    assert response.json()["query"] == "q=1"


def test_head_goes_out_as_head(no_proxy, recorder, key):
    response = ssrf_proxy.head(f"{recorder}/flaky/{key}")
    assert (response.status_code, response.request.method, attempts(recorder, key)) == (200, "HEAD", 1)


@pytest.mark.parametrize(
    "name, fail, status, max_retries, outcome, sent, waits",
    [
        # retried statuses, for methods that may repeat
        ("get", 1, 503, 3, 200, 2, [0.5]),
        ("get", 99, 429, 3, "exhausted", 4, [0.5, 1, 2]),
        ("get", 99, 500, 4, "exhausted", 5, [0.5, 1, 2, 4]),
        ("put", 2, 502, 2, 200, 3, [0.5, 1]),
        ("delete", 1, 504, 1, 200, 2, [0.5]),
        # statuses outside the list come back at once
        ("get", 1, 404, 3, 404, 1, []),
        ("get", 1, 501, 3, 501, 1, []),
        # no attempt at all, or no second one
        ("get", 99, 503, 0, "exhausted", 1, []),
        ("get", 99, 503, -1, "exhausted", 0, []),
        # POST and PATCH repeat only where the server did not act on the request
        ("post", 1, 500, 3, 500, 1, []),
        ("patch", 1, 502, 3, 502, 1, []),
        ("post", 1, 503, 3, 200, 2, [0.5]),
        ("patch", 2, 429, 3, 200, 3, [0.5, 1]),
    ],
)
def test_status_codes_and_retries(
    no_proxy, recorder, key, sleeps, warnings_, name, fail, status, max_retries, outcome, sent, waits
):
    url = f"{recorder}/flaky/{key}?fail={fail}&status={status}"
    call = getattr(ssrf_proxy, name)
    if outcome == "exhausted":
        with retries_exhausted(max_retries, url):
            call(url, max_retries=max_retries)
    else:
        assert call(url, max_retries=max_retries).status_code == outcome
    assert attempts(recorder, key) == sent
    assert sleeps == waits
    retried = sent if outcome == "exhausted" else len(waits)
    assert warnings_() == [
        f"Received status code {status} for URL {url} which is in the force list"
    ] * retried


def test_default_retry_count_is_the_imported_one(no_proxy, recorder, key, sleeps, monkeypatch):
    monkeypatch.setattr(ssrf_proxy, "SSRF_DEFAULT_MAX_RETRIES", 0)
    url = f"{recorder}/flaky/{key}?fail=99"
    with retries_exhausted(3, url):
        ssrf_proxy.get(url)
    assert attempts(recorder, key) == 4


def test_settings_assigned_after_import_apply_to_the_next_request(no_proxy, recorder, key, sleeps, monkeypatch):
    monkeypatch.setattr(ssrf_proxy, "STATUS_FORCELIST", [])
    assert ssrf_proxy.get(f"{recorder}/flaky/{key}?fail=1&status=503").status_code == 503
    monkeypatch.setattr(ssrf_proxy, "STATUS_FORCELIST", [418])
    monkeypatch.setattr(ssrf_proxy, "BACKOFF_FACTOR", 2)
    assert ssrf_proxy.get(f"{recorder}/flaky/{key}-2?fail=2&status=418").status_code == 200
    assert sleeps == [2, 4]


# Failures where the request never reached the server: even POST and PATCH are sent again.
@pytest.mark.parametrize("name", ["get", "post", "patch"])
@pytest.mark.parametrize("failure", ["refused", "connect time-out"])
def test_a_request_that_never_reached_the_server_is_sent_again(
    no_proxy, closed_port, unanswered_port, sleeps, warnings_, failure, name
):
    if failure == "refused":
        url, options, error = f"http://127.0.0.1:{closed_port}/x", {}, "[Errno 111] Connection refused"
    else:
        url, error = f"http://127.0.0.1:{unanswered_port}/x", "timed out"
        options = {"timeout": httpx.Timeout(10, connect=0.3)}
    with retries_exhausted(2, url):
        getattr(ssrf_proxy, name)(url, max_retries=2, data={"a": "1"}, **options)
    assert warnings_() == [f"Request to URL {url} failed on attempt {n}: {error}" for n in (1, 2, 3)]
    assert sleeps == [0.5, 1]


# The first attempt reaches the server, which never answers it; later attempts are answered
# at once. A loaded machine may let the 0.3 s read time-out pass on a later attempt too, so
# the attempts are counted rather than assumed.
@pytest.mark.parametrize("name, resent", [("get", True), ("put", True), ("post", False), ("patch", False)])
def test_a_request_the_server_may_have_acted_on_is_repeated_only_if_safe(
    no_proxy, recorder, key, sleeps, warnings_, name, resent
):
    url = f"{recorder}/flaky/{key}?fail=1&hang=1"
    call = getattr(ssrf_proxy, name)
    timeout = httpx.Timeout(10, read=0.3)
    if resent:
        response = call(url, max_retries=5, timeout=timeout)
        sent = attempts(recorder, key)
        assert response.json()["attempt"] == sent >= 2
        failed = sent - 1
    else:
        with pytest.raises(httpx.ReadTimeout):
            call(url, max_retries=5, timeout=timeout)
        sent = failed = attempts(recorder, key)
        assert sent == 1
    assert sleeps == [0.5 * 2**n for n in range(sent - 1)]
    assert warnings_() == [f"Request to URL {url} failed on attempt {n}: timed out" for n in range(1, failed + 1)]


def test_other_errors_propagate_at_once(no_proxy, recorder, sleeps, warnings_, monkeypatch):
    with pytest.raises(TypeError):
        ssrf_proxy.get(f"{recorder}/echo", bogus=1)
    monkeypatch.setattr(ssrf_proxy, "SSRF_PROXY_ALL_URL", "http://127.0.0.1:9")
    with pytest.raises(TypeError, match="proxy"):
        ssrf_proxy.get(f"{recorder}/echo", proxy="http://127.0.0.1:9")
    assert sleeps == [] and warnings_() == []


# A request the HTTP library refuses to write (a line break in a header value, a scheme it
# does not speak) fails the same way every time: it is not tried again.
@pytest.mark.parametrize("name", ["get", "post"])
@pytest.mark.parametrize(
    "target, options, error, text",
    [
        ("/x", {"headers": {"X-Token": "a\r\nX-Injected: 1"}}, httpx.LocalProtocolError,
         "Illegal header value b'a\\r\\nX-Injected: 1'"),
        ("/x", {"headers": {"Bad Name": "v"}}, httpx.LocalProtocolError, "Illegal header name b'Bad Name'"),
        ("ftp://127.0.0.1:9/x", {}, httpx.UnsupportedProtocol,
         "Request URL has an unsupported protocol 'ftp://'."),
    ],
)
def test_a_request_that_can_never_be_sent_fails_at_once(
    no_proxy, recorder, key, sleeps, warnings_, name, target, options, error, text
):
    url = target if "://" in target else f"{recorder}/{key}{target}"
    with pytest.raises(error) as info:
        getattr(ssrf_proxy, name)(url, max_retries=3, **options)
    assert str(info.value) == text
    assert sleeps == []
    assert warnings_() == [f"Request to URL {url} failed on attempt 1: {text}"]
    assert httpx.get(f"{recorder}/_last", trust_env=False).json().get("path") != f"/{key}{target}"


@pytest.mark.parametrize(
    "options, status, path",
    [
        ({}, 302, "/redirect"),
        ({"allow_redirects": False}, 302, "/redirect"),
        ({"allow_redirects": True}, 200, "/redirected"),
        ({"allow_redirects": False, "follow_redirects": True}, 200, "/redirected"),
        ({"allow_redirects": True, "follow_redirects": False}, 302, "/redirect"),
    ],
)
def test_allow_redirects_is_a_second_name_for_follow_redirects(no_proxy, recorder, options, status, path):
    response = ssrf_proxy.get(f"{recorder}/redirect", **options)
    assert response.status_code == status
    assert response.url.path == path


def test_credentials_never_reach_the_log_or_the_error(no_proxy, closed_port, sleeps, warnings_):
    url = f"http://user:s3cret@127.0.0.1:{closed_port}/x"
    masked = f"http://user:***@127.0.0.1:{closed_port}/x"
    with retries_exhausted(1, masked):
        ssrf_proxy.get(url, max_retries=1)
    assert len(warnings_()) == 2
    assert all(line.startswith(f"Request to URL {masked} failed on attempt") for line in warnings_())


class TestProxies:
    @pytest.mark.parametrize(
        "all_url, per_scheme, carrier",
        [
            ("", None, None),
            ("", {"http://": "A", "https://": "B"}, "A"),
            ("", {"http://": "A"}, "A"),
            ("", {"https://": "B"}, None),
            ("B", {"http://": "A", "https://": "B"}, "B"),
            ("A", None, "A"),
        ],
    )
    def test_which_proxy_carries_a_request(
        self, recorder, proxy_a, proxy_b, monkeypatch, all_url, per_scheme, carrier
    ):
        urls = {"A": proxy_a, "B": proxy_b, "": ""}
        monkeypatch.setattr(ssrf_proxy, "SSRF_PROXY_ALL_URL", urls[all_url])
        if per_scheme is not None:
            per_scheme = {scheme: urls[name] for scheme, name in per_scheme.items()}
        monkeypatch.setattr(ssrf_proxy, "proxies", per_scheme)
        for name in ("get", "post"):
            record = getattr(ssrf_proxy, name)(f"{recorder}/echo", data={"k": "v"}).json()
            assert header(record, "x-forwarded-by") == ([carrier] if carrier else [])
            assert record["method"] == name.upper()
            assert record["path"] == "/echo"

    # A raw body goes to httpx as content, the same bytes on the wire, whichever way the
    # request travels, and without httpx's deprecation notice for raw `data`.
    @pytest.mark.filterwarnings("error")
    @pytest.mark.parametrize("carrier", ["none", "all", "per-scheme"])
    @pytest.mark.parametrize(
        "data, sent",
        [("Zoë & {\"a\": 1}", "Zoë & {\"a\": 1}".encode()), (b"\x00\xff\r\n--", b"\x00\xff\r\n--"),
         ({"k": "v w"}, b"k=v+w")],
        ids=["text", "bytes", "mapping"],
    )
    def test_a_raw_body_is_sent_unchanged(self, recorder, proxy_a, monkeypatch, carrier, data, sent):
        monkeypatch.setattr(ssrf_proxy, "SSRF_PROXY_ALL_URL", proxy_a if carrier == "all" else "")
        monkeypatch.setattr(ssrf_proxy, "proxies", {"http://": proxy_a} if carrier == "per-scheme" else None)
        for name in ("post", "put", "patch"):
            record = getattr(ssrf_proxy, name)(f"{recorder}/echo", data=data).json()
            assert bytes.fromhex(record["body_hex"]) == sent
            assert header(record, "content-length") == [str(len(sent))]
            assert header(record, "x-forwarded-by") == ([] if carrier == "none" else ["A"])

    # The proxy refuses the tunnel before anything reaches the target, so every method,
    # POST and PATCH included, is sent again.
    @pytest.mark.parametrize("name", ["get", "post", "patch"])
    def test_https_goes_to_the_https_proxy(self, proxy_a, proxy_b, monkeypatch, sleeps, warnings_, name):
        monkeypatch.setattr(ssrf_proxy, "SSRF_PROXY_ALL_URL", "")
        monkeypatch.setattr(ssrf_proxy, "proxies", {"http://": proxy_a, "https://": proxy_b})
        url = "https://example.invalid/x"
        with retries_exhausted(2, url):
            getattr(ssrf_proxy, name)(url, max_retries=2, data={"a": "1"})
        assert warnings_() == [f"Request to URL {url} failed on attempt {n}: 403 Refused by B" for n in (1, 2, 3)]
        assert sleeps == [0.5, 1]

    def test_proxy_credentials_are_handed_to_the_proxy(self, recorder, proxy_a, monkeypatch):
        with_credentials = proxy_a.replace("http://", "http://user:s3cret@")
        monkeypatch.setattr(ssrf_proxy, "SSRF_PROXY_ALL_URL", with_credentials)
        record = ssrf_proxy.get(f"{recorder}/echo").json()
        assert header(record, "x-forwarded-by") == ["A"]
        expected = "Basic " + base64.b64encode(b"user:s3cret").decode()
        assert header(record, "x-proxy-authorization") == [expected]

    def test_a_single_scheme_proxy_from_the_environment_is_used(self, python, recorder, proxy_a, proxy_b):
        r = python(
            "from velmorix.core.tools.http_tool import ssrf_proxy\n"
            f"r = ssrf_proxy.get('{recorder}/echo').json()\n"
            "print([v for k, v in r['headers'] if k == 'x-forwarded-by'])\n",
            env={**CLEAN_ENV, "SSRF_PROXY_HTTP_URL": proxy_a},
        )
        assert r.stdout.strip() == "['A']", r.stderr
        r = python(
            "from velmorix.core.tools.http_tool import ssrf_proxy\n"
            f"r = ssrf_proxy.get('{recorder}/echo').json()\n"
            "print([v for k, v in r['headers'] if k == 'x-forwarded-by'])\n",
            env={**CLEAN_ENV, "SSRF_PROXY_ALL_URL": proxy_b, "SSRF_PROXY_HTTP_URL": proxy_a},
        )
        assert r.stdout.strip() == "['B']", r.stderr


PROXY_VARIABLES = ["HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"]


@pytest.fixture
def proxy_environment(monkeypatch):
    """Sets the environment's own proxy variables (the client library reads them per request)."""
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.lower(), raising=False)

    def set_(**variables):
        for name, value in variables.items():
            monkeypatch.setenv(name, value)

    return set_


class TestProxyEnvironment:
    """A configured proxy decides alone where a request goes; without one, the environment does."""

    @pytest.mark.parametrize(
        "configured, environment, carrier",
        [
            ({"http://": "A", "https://": "A"}, {"NO_PROXY": "127.0.0.1"}, "A"),
            ({"http://": "A"}, {"NO_PROXY": "127.0.0.1"}, "A"),
            ({"http://": "A"}, {"no_proxy": "127.0.0.1,localhost"}, "A"),
            ({"http://": "A"}, {"HTTP_PROXY": "B", "ALL_PROXY": "B"}, "A"),
            ("A", {"NO_PROXY": "127.0.0.1"}, "A"),
            ("A", {"HTTP_PROXY": "B"}, "A"),
            # nothing configured: the environment's settings apply as usual
            (None, {"HTTP_PROXY": "B"}, "B"),
            (None, {"HTTP_PROXY": "B", "NO_PROXY": "127.0.0.1"}, None),
            (None, {}, None),
        ],
    )
    def test_which_proxy_carries_a_request(
        self, recorder, proxy_a, proxy_b, monkeypatch, proxy_environment, configured, environment, carrier
    ):
        urls = {"A": proxy_a, "B": proxy_b}
        proxy_environment(**{name: urls.get(value, value) for name, value in environment.items()})
        monkeypatch.setattr(ssrf_proxy, "SSRF_PROXY_ALL_URL", urls[configured] if isinstance(configured, str) else "")
        monkeypatch.setattr(ssrf_proxy, "proxies",
                            {k: urls[v] for k, v in configured.items()} if isinstance(configured, dict) else None)
        for name in ("get", "post"):
            record = getattr(ssrf_proxy, name)(f"{recorder}/echo", data={"k": "v"}).json()
            assert header(record, "x-forwarded-by") == ([carrier] if carrier else [])

    # Only http:// has a proxy: an https:// target goes out directly, never through a proxy
    # that the environment names.
    @pytest.mark.parametrize("variable", ["HTTPS_PROXY", "ALL_PROXY"])
    def test_a_scheme_without_a_configured_proxy_ignores_the_environment(
        self, proxy_a, proxy_b, closed_port, monkeypatch, proxy_environment, sleeps, variable
    ):
        proxy_environment(**{variable: proxy_b})
        monkeypatch.setattr(ssrf_proxy, "SSRF_PROXY_ALL_URL", "")
        monkeypatch.setattr(ssrf_proxy, "proxies", {"http://": proxy_a})
        url = f"https://127.0.0.1:{closed_port}/x"
        with retries_exhausted(0, url) as info:
            ssrf_proxy.get(url, max_retries=0)
        assert type(info.value.__cause__) is httpx.ConnectError
        assert str(info.value.__cause__) == "[Errno 111] Connection refused"


@pytest.fixture
def bad_header_port():
    """A loopback service whose every answer has a header line without a colon."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(0.2)
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(5)
                try:
                    conn.recv(65536)
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nnot a header\r\n\r\n")
                except OSError:
                    pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield listener.getsockname()[1]
    stop.set()
    thread.join()
    listener.close()


# The final error keeps the fixed text and names the last attempt's failure as its cause.
@pytest.mark.parametrize("failure", ["refused", "read time-out", "bad header", "retried status"])
def test_the_final_error_carries_the_last_failure(
    no_proxy, recorder, key, closed_port, bad_header_port, sleeps, failure
):
    options = {}
    if failure == "refused":
        url, cause, text = f"http://127.0.0.1:{closed_port}/x", httpx.ConnectError, "[Errno 111] Connection refused"
    elif failure == "read time-out":
        url, cause, text = f"{recorder}/flaky/{key}?fail=9&hang=1", httpx.ReadTimeout, "timed out"
        options = {"timeout": httpx.Timeout(10, read=0.2)}
    elif failure == "bad header":
        url, cause = f"http://127.0.0.1:{bad_header_port}/x", httpx.RemoteProtocolError
        text = "illegal header line: bytearray(b'not a header')"
    else:
        url, cause = f"{recorder}/flaky/{key}?fail=9&status=503", httpx.HTTPStatusError
        text = f"Received status code 503 for URL {url} which is in the force list"
    with retries_exhausted(1, url) as info:
        ssrf_proxy.get(url, max_retries=1, **options)
    error = info.value
    assert type(error.__cause__) is cause
    assert str(error.__cause__) == text
    assert error.__suppress_context__
    if failure == "retried status":
        assert error.__cause__.response.status_code == 503
        assert error.__cause__.response.json() == {"attempt": 2}
    rendered = "".join(traceback.format_exception(error))
    assert f"{cause.__name__}: {text}" in rendered


def test_no_attempt_no_cause(no_proxy, recorder):
    with retries_exhausted(-1, f"{recorder}/echo") as info:
        ssrf_proxy.get(f"{recorder}/echo", max_retries=-1)
    assert info.value.__cause__ is None
