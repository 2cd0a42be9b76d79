/*
 * Exits through `sys.exit` with a message naming the option and the URL as `shown_url` renders it,
 * unless `is_proxy_url` accepts it.
 */
#include "url_option.hpp"

#include "velmorix/core/composition/mount_url.hpp"

namespace velmorix::cli {

void require_proxy_url(nb::handle url, const char *option) {
    if (core::composition::is_proxy_url(url))
        return;
    nb::object message =
        nb::str("argument {}: only http:// and https:// URLs can be proxied, got ").format(option) +
        core::composition::shown_url(url);
    rt::import_module("sys").attr("exit")(message);
    rt::raise(PyExc_SystemError, "sys.exit returned");
}

} // namespace velmorix::cli
