// Outbound HTTP of the API tools: every attempt goes through the forward proxy named by
// the environment (so what a tool may reach is decided there), with retries and back-off.
#include "runtime/function.hpp"

#include <string>
#include <string_view>

namespace velmorix::core::tools::http_tool::ssrf_proxy {

namespace {

using rt::Args;
using rt::P;

nb::object env_text(rt::Module &m, const char *name, const char *fallback) {
    return m.get("os").attr("getenv")(name, fallback);
}

// "a" + "b" + ... as one str; pieces that are not text are formatted like an f-string.
nb::object join(std::initializer_list<nb::handle> pieces) {
    nb::list parts;
    for (nb::handle p : pieces) {
        if (PyUnicode_Check(p.ptr()))
            parts.append(p);
        else
            parts.append(rt::steal_or_throw(PyObject_Format(p.ptr(), nullptr)));
    }
    return rt::steal_or_throw(PyUnicode_Join(rt::str<"">().ptr(), parts.ptr()));
}

bool is_authority_end(char c) {
    return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' ||
           c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Hides the password of every "scheme://user:password@host" in a text: the URLs of
// targets and proxies may carry credentials, and log lines and error texts travel far.
nb::object mask_passwords(nb::handle text) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s)
        rt::throw_current();
    std::string_view in(s, (size_t)n);
    if (in.find("://") == std::string_view::npos)
        return nb::borrow(text);
    std::string out;
    size_t pos = 0;
    bool changed = false;
    for (size_t scheme_end; (scheme_end = in.find("://", pos)) != std::string_view::npos;) {
        size_t start = scheme_end + 3, end = start;
        while (end < in.size() && !is_authority_end(in[end]))
            ++end;
        std::string_view authority = in.substr(start, end - start);
        size_t at = authority.rfind('@');
        size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
        out.append(in.substr(pos, start - pos));
        if (colon != std::string_view::npos && colon + 1 < at) {
            out.append(authority.substr(0, colon + 1));
            out.append("***");
            out.append(authority.substr(at));
            changed = true;
        } else {
            out.append(authority);
        }
        pos = end;
    }
    if (!changed)
        return nb::borrow(text);
    out.append(in.substr(pos));
    return nb::str(out.c_str(), out.size());
}

nb::object masked(nb::handle value) { return mask_passwords(join({value})); }

void warn(const Args &a, nb::handle message) {
    a.g<"logging">().attr("getLogger")().attr("warning")(message);
}

bool contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0)
        rt::throw_current();
    return r == 1;
}

bool is_method(nb::handle method, const char *word) {
    if (!PyUnicode_Check(method.ptr()))
        return false;
    nb::object upper = method.attr("upper")();
    return PyUnicode_Check(upper.ptr()) &&
           PyUnicode_CompareWithASCIIString(upper.ptr(), word) == 0;
}

// Whether the server may already have acted on a request of this method. Such a request
// is sent again only when the server surely did not act on it.
bool has_side_effects(nb::handle method) {
    return is_method(method, "POST") || is_method(method, "PATCH");
}

bool status_allows_resend(nb::handle status) {
    for (long code : {429L, 503L}) {
        nb::object c = nb::int_(code);
        if (rt::equal(status, c))
            return true;
    }
    return false;
}

bool failed_before_sending(const Args &a, nb::python_error &e) {
    nb::object httpx = a.g<"httpx">();
    return e.matches(httpx.attr("ConnectError")) || e.matches(httpx.attr("ConnectTimeout")) ||
           e.matches(httpx.attr("ProxyError"));
}

// A request the HTTP library refuses to write: a header it cannot carry (a line break in
// a value), a scheme it does not speak. Every attempt would fail the same way.
bool never_sendable(const Args &a, nb::python_error &e) {
    nb::object httpx = a.g<"httpx">();
    return e.matches(httpx.attr("LocalProtocolError")) ||
           e.matches(httpx.attr("UnsupportedProtocol"));
}

bool is_one_of(nb::handle key, std::initializer_list<const char *> words) {
    if (!PyUnicode_Check(key.ptr()))
        return false;
    for (const char *w : words)
        if (PyUnicode_CompareWithASCIIString(key.ptr(), w) == 0)
            return true;
    return false;
}

// (scheme, host, port) of an httpx URL, the port filled in for the two web schemes.
nb::object origin_of(nb::handle url) {
    nb::object scheme = url.attr("scheme"), port = url.attr("port");
    if (port.is_none()) {
        if (rt::equal(scheme, nb::str("http")))
            port = nb::int_(80);
        else if (rt::equal(scheme, nb::str("https")))
            port = nb::int_(443);
    }
    nb::object host = url.attr("host");
    return nb::make_tuple(scheme, host, port);
}

// The caller's headers and cookies are meant for the origin the caller named. Once a chain
// of redirects leaves that origin they are left behind for good, even if the chain comes
// back: a header that carries an API key or a cookie that carries a session must not reach
// a host the caller never chose. Only what describes a body that a 307 or 308 sends again
// stays, and the host header, which the client rewrites itself.
// Captures: [origin, left] (filled on the first request), the caller's header names, the
// caller's cookie objects, and the client's cookie store.
nb::object keep_secrets_at_origin(Args &a) {
    nb::handle request = a[0];
    nb::handle state = a.capture(0);
    nb::object url = request.attr("url");
    nb::object origin = origin_of(url);
    if (nb::len(state) == 0) {
        nb::borrow<nb::list>(state).append(origin);
        nb::borrow<nb::list>(state).append(nb::bool_(false));
        return nb::none();
    }
    nb::object first = state[0], left = state[1];
    if (!rt::truthy(left) && rt::equal(origin, first))
        return nb::none();
    state[1] = nb::bool_(true);

    nb::object headers = request.attr("headers");
    nb::object pop = headers.attr("pop");
    for (nb::handle name : a.capture(1))
        if (!is_one_of(name, {"content-type", "content-length", "content-encoding",
                              "transfer-encoding", "host"}))
            pop(name, nb::none());

    // The client adds every cookie of its store to each request; rebuild the header from
    // the store without the caller's own (what services set stays scoped by the store).
    pop("cookie", nb::none());
    nb::object kept = a.g<"httpx">().attr("Cookies")();
    nb::object kept_jar = kept.attr("jar");
    nb::handle callers = a.capture(2);
    nb::object store = a.capture(3).attr("jar");
    for (nb::handle cookie : store) {
        bool own = false;
        for (nb::handle c : callers)
            own = own || c.is(cookie);
        if (!own)
            kept_jar.attr("set_cookie")(cookie);
    }
    kept.attr("set_cookie_header")(request);
    return nb::none();
}

void guard_redirects(const Args &a, nb::handle httpx, nb::handle client, nb::handle headers) {
    nb::list names;
    if (headers.is_valid() && !headers.is_none())
        for (nb::handle name : httpx.attr("Headers")(headers).attr("keys")())
            names.append(name);
    nb::object store = client.attr("cookies");
    nb::list callers;
    for (nb::handle cookie : store.attr("jar"))
        callers.append(cookie);
    nb::object hook = rt::make_function(a.globals(), {"keep_secrets_at_origin", {P("request")}},
                                        keep_secrets_at_origin,
                                        nb::make_tuple(nb::list(), names, callers, store));
    nb::dict hooks;
    hooks["request"] = nb::make_tuple(hook);
    hooks["response"] = nb::tuple();
    client.attr("event_hooks") = hooks;
}

// One attempt: a client of its own, built and closed as httpx.request does, so that
// nothing is shared between attempts. A configured proxy alone decides the route: the
// client then reads no proxy settings from the environment (NO_PROXY, HTTP_PROXY, ...),
// which would otherwise send some targets around it. With none configured, the
// environment's settings apply as they would to any httpx request.
nb::object attempt(const Args &a, nb::handle method, nb::handle url, nb::dict kwargs) {
    nb::object httpx = a.g<"httpx">();
    nb::dict client_kw, request_kw;
    for (auto [key, value] : rt::items(kwargs))
        (is_one_of(key, {"cookies", "verify", "timeout", "trust_env", "proxy"}) ? client_kw
                                                                                 : request_kw)
            [key] = value;

    nb::object all_url = a.g<"SSRF_PROXY_ALL_URL">();
    nb::object proxies = a.g<"proxies">();
    if (rt::truthy(all_url)) {
        if (client_kw.contains("proxy"))
            rt::raise(PyExc_TypeError,
                      "request() got multiple values for keyword argument 'proxy'");
        client_kw["proxy"] = all_url;
    } else if (rt::truthy(proxies)) {
        // httpx 0.28 takes one proxy for every scheme: proxies chosen by scheme are mounted
        // transports. An explicit default transport is what keeps the environment out.
        nb::dict transport_kw;
        for (const char *k : {"verify", "trust_env"})
            if (client_kw.contains(k))
                transport_kw[k] = nb::object(client_kw[k]);
        nb::object transport_cls = httpx.attr("HTTPTransport");
        nb::dict mounts;
        for (nb::handle item : proxies.attr("items")()) {
            nb::object pattern = item[0], proxy = item[1];
            mounts[pattern] = transport_cls(nb::arg("proxy") = proxy, **transport_kw);
        }
        client_kw["transport"] = transport_cls(**transport_kw);
        client_kw["mounts"] = mounts;
    }

    nb::object client = httpx.attr("Client")(**client_kw);
    nb::object response;
    try {
        if (request_kw.contains("follow_redirects") &&
            rt::truthy(request_kw["follow_redirects"]))
            guard_redirects(a, httpx, client,
                            request_kw.contains("headers") ? nb::object(request_kw["headers"])
                                                           : nb::object());
        request_kw["method"] = method;
        request_kw["url"] = url;
        response = client.attr("request")(**request_kw);
    } catch (...) {
        client.attr("close")();
        throw;
    }
    client.attr("close")();
    return response;
}

// httpx reads `data` as form fields and a raw body (text, bytes, a stream of bytes) as
// `content`; handed a raw body as `data`, it sends the same bytes with a deprecation
// notice that would reach the user's script. Such a body is moved to `content`.
void raw_data_as_content(nb::dict kwargs) {
    if (!kwargs.contains("data") || (kwargs.contains("content") && !kwargs["content"].is_none()))
        return;
    nb::object data = kwargs["data"];
    if (data.is_none() || PyDict_Check(data.ptr()))
        return;
    nb::object mapping = rt::import_module("collections.abc").attr("Mapping");
    int is_mapping = PyObject_IsInstance(data.ptr(), mapping.ptr());
    if (is_mapping < 0)
        rt::throw_current();
    if (is_mapping)
        return;
    PyDict_DelItemString(kwargs.ptr(), "data");
    kwargs["content"] = data;
}

nb::object make_request(Args &a) {
    nb::handle method = a[0], url = a[1], max_retries = a[2];
    nb::dict kwargs = nb::borrow<nb::dict>(a[3]);

    if (kwargs.contains("allow_redirects")) {
        nb::object allow = kwargs["allow_redirects"];
        PyDict_DelItemString(kwargs.ptr(), "allow_redirects");
        if (!kwargs.contains("follow_redirects"))
            kwargs["follow_redirects"] = allow;
    }
    raw_data_as_content(kwargs);

    bool side_effects = has_side_effects(method);
    nb::object retries = nb::int_(0), one = nb::int_(1), two = nb::int_(2);
    auto within_budget = [&] {
        int r = PyObject_RichCompareBool(retries.ptr(), max_retries.ptr(), Py_LE);
        if (r < 0)
            rt::throw_current();
        return r == 1;
    };
    // What made the last attempt fail; the final error names it as its cause.
    nb::object last_failure;
    while (within_budget()) {
        try {
            nb::object response = attempt(a, method, url, kwargs);
            nb::object status = response.attr("status_code");
            if (!contains(a.g<"STATUS_FORCELIST">(), status))
                return response;
            if (side_effects && !status_allows_resend(status))
                return response;
            nb::object message =
                join({rt::str<"Received status code ">(), status, rt::str<" for URL ">(),
                      masked(url), rt::str<" which is in the force list">()});
            warn(a, message);
            nb::dict kw;
            kw["request"] = nb::object(response.attr("request"));
            kw["response"] = response;
            last_failure = a.g<"httpx">().attr("HTTPStatusError")(message, **kw);
        } catch (nb::python_error &e) {
            if (!e.matches(a.g<"httpx">().attr("RequestError")))
                throw;
            nb::object attempt_no = rt::steal_or_throw(PyNumber_Add(retries.ptr(), one.ptr()));
            nb::object error_text = mask_passwords(nb::str(e.value()));
            warn(a, join({rt::str<"Request to URL ">(), masked(url),
                          rt::str<" failed on attempt ">(), attempt_no, rt::str<": ">(),
                          error_text}));
            if (never_sendable(a, e) || (side_effects && !failed_before_sending(a, e)))
                throw;
            last_failure = nb::borrow(e.value());
        }
        retries = rt::steal_or_throw(PyNumber_Add(retries.ptr(), one.ptr()));
        if (within_budget()) {
            nb::object exponent = rt::steal_or_throw(PyNumber_Subtract(retries.ptr(), one.ptr()));
            nb::object factor =
                rt::steal_or_throw(PyNumber_Power(two.ptr(), exponent.ptr(), Py_None));
            nb::object wait =
                rt::steal_or_throw(PyNumber_Multiply(a.g<"BACKOFF_FACTOR">().ptr(), factor.ptr()));
            a.g<"time">().attr("sleep")(wait);
        }
    }
    nb::object message = join({rt::str<"Reached maximum retries (">(), max_retries,
                               rt::str<") for URL ">(), masked(url)});
    nb::object error = rt::steal_or_throw(PyObject_CallOneArg(PyExc_Exception, message.ptr()));
    // `raise Exception(...) from last_failure`
    if (last_failure.is_valid())
        PyException_SetCause(error.ptr(), last_failure.release().ptr());
    PyErr_SetRaisedException(error.release().ptr());
    throw nb::python_error();
}

nb::object method_wrapper(Args &a) {
    nb::object args = nb::make_tuple(a.capture(0), a[0]);
    nb::dict kw;
    kw["max_retries"] = a[1];
    PyDict_Update(kw.ptr(), a[2].ptr());
    return rt::steal_or_throw(PyObject_Call(a.g<"make_request">().ptr(), args.ptr(), kw.ptr()));
}

} // namespace

void body(rt::Module &m) {
    m.set("__doc__", nb::str("Proxy requests to avoid SSRF"));
    m.import_("logging");
    m.import_("os");
    m.import_("time");
    m.import_("httpx");

    nb::object all_url = env_text(m, "SSRF_PROXY_ALL_URL", "");
    m.set("SSRF_PROXY_ALL_URL", all_url);
    nb::object http_url = env_text(m, "SSRF_PROXY_HTTP_URL", "");
    m.set("SSRF_PROXY_HTTP_URL", http_url);
    nb::object https_url = env_text(m, "SSRF_PROXY_HTTPS_URL", "");
    m.set("SSRF_PROXY_HTTPS_URL", https_url);
    nb::object max_retries = m.get("int")(env_text(m, "SSRF_DEFAULT_MAX_RETRIES", "3"));
    m.set("SSRF_DEFAULT_MAX_RETRIES", max_retries);

    // A proxy named for one scheme only is still used for that scheme.
    nb::dict proxies;
    if (rt::truthy(http_url))
        proxies["http://"] = http_url;
    if (rt::truthy(https_url))
        proxies["https://"] = https_url;
    m.set("proxies", nb::len(proxies) ? nb::object(proxies) : nb::none());
    m.set("BACKOFF_FACTOR", nb::float_(0.5));
    nb::list forcelist;
    for (int code : {429, 500, 502, 503, 504})
        forcelist.append(nb::int_(code));
    m.set("STATUS_FORCELIST", forcelist);

    nb::handle str_t = (PyObject *)&PyUnicode_Type, int_t = (PyObject *)&PyLong_Type;
    nb::object response_t = m.get("httpx").attr("Response");
    m.set("make_request",
          rt::make_function(m.ns(),
                            {"make_request",
                             {P("method", nb::borrow(str_t)), P("url", nb::borrow(str_t)),
                              P("max_retries", nb::borrow(int_t), max_retries),
                              rt::VarKwargs("kwargs")},
                             response_t,
                             "Make HTTP request with retry logic.\n\n"
                             "    Failed requests and responses whose status code is in\n"
                             "    STATUS_FORCELIST are retried up to max_retries times, waiting\n"
                             "    BACKOFF_FACTOR * 2 ** (attempt - 1) seconds in between.\n"
                             "    "},
                            make_request));

    struct Wrapper {
        const char *name, *word, *doc;
    };
    for (Wrapper w : {Wrapper{"get", "GET", "Make GET request."},
                      Wrapper{"post", "POST", "Make POST request."},
                      Wrapper{"put", "PUT", "Make PUT request."},
                      Wrapper{"patch", "PATCH", "Make PATCH request."},
                      Wrapper{"delete", "DELETE", "Make DELETE request."},
                      Wrapper{"head", "HEAD", "Make HEAD request."}}) {
        m.set(w.name, rt::make_function(m.ns(),
                                        {w.name,
                                         {P("url", nb::borrow(str_t)),
                                          P("max_retries", nb::borrow(int_t), max_retries),
                                          rt::VarKwargs("kwargs")},
                                         response_t,
                                         w.doc},
                                        method_wrapper, nb::make_tuple(nb::str(w.word))));
    }
}

} // namespace velmorix::core::tools::http_tool::ssrf_proxy
