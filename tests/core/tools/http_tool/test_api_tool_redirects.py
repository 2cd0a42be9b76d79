"""What a tool's request carries when the service redirects it."""

import json
from urllib.parse import quote

import pytest

from velmorix.core.tools.http_tool import ssrf_proxy
from velmorix.core.tools.http_tool.api_tool import ApiTool
from velmorix.core.tools.http_tool.tool_bundle import ApiToolBundle

# An operation whose secrets travel as a header and a cookie parameter.
OPERATION = {
    "parameters": [
        {"name": "X-Api-Key", "in": "header", "required": True},
        {"name": "session", "in": "cookie", "required": True},
        {"name": "q", "in": "query"},
    ],
    "requestBody": {
        "content": {"application/json": {"schema": {"properties": {"note": {"type": "string"}}}}}
    },
}
ARGUMENTS = {"X-Api-Key": "k-123", "session": "s-456", "q": "1", "note": "hi"}


def header(record, name):
    return [v for k, v in record["headers"] if k.lower() == name.lower()]


def redirect(via, to, status=302):
    return f"{via}/redirect-to/{status}/{quote(to, safe='')}"


def run(url, method):
    bundle = ApiToolBundle(server_url="http://unused/", method=method, operation_id="op",
                           openapi=OPERATION)
    headers = {}
    response = ApiTool(api_bundle=bundle).do_http_request(url, method, headers, dict(ARGUMENTS))
    assert response.status_code == 200, response.text
    return response, json.loads(response.text)


@pytest.fixture(params=["direct", "one proxy", "proxy by scheme"])
def carrier(request, monkeypatch, proxy_a):
    monkeypatch.setattr(ssrf_proxy, "SSRF_PROXY_ALL_URL", proxy_a if request.param == "one proxy" else "")
    monkeypatch.setattr(ssrf_proxy, "proxies",
                        {"http://": proxy_a} if request.param == "proxy by scheme" else None)
    return request.param


def elsewhere(url):
    """The same service under another host name."""
    return url.replace("127.0.0.1", "localhost")


# Where the chain of redirects ends, and whether the secrets may still go there.
CHAINS = {
    "same origin": (lambda a, b: redirect(a, "/echo"), "GET", 302, True),
    "same origin, absolute": (lambda a, b: redirect(a, f"{a}/echo"), "GET", 302, True),
    "another host": (lambda a, b: redirect(a, f"{elsewhere(a)}/echo"), "GET", 302, False),
    "another port": (lambda a, b: redirect(a, f"{b}/echo"), "GET", 302, False),
    "another port, body kept": (lambda a, b: redirect(a, f"{b}/echo", 307), "POST", 307, False),
    "away and back": (lambda a, b: redirect(a, redirect(b, f"{a}/echo")), "GET", 302, False),
}


@pytest.mark.parametrize("chain", CHAINS)
def test_secrets_stay_with_the_origin_they_were_given_for(recorder, other_recorder, carrier, chain):
    make_url, method, status, kept = CHAINS[chain]
    response, record = run(make_url(recorder, other_recorder), method)
    assert [r.status_code for r in response.history][0] == status
    assert record["path"] == "/echo"
    assert header(record, "x-api-key") == (["k-123"] if kept else [])
    assert header(record, "cookie") == (["session=s-456"] if kept else [])
    if method == "POST":
        # a 307 sends the body again, with what describes it
        assert record["method"] == "POST"
        assert json.loads(record["body"]) == {"note": "hi"}
        assert header(record, "content-type") == ["application/json"]
