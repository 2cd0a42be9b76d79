// The open-file limit of a serving process, and the shares of it that its bounds take.
#pragma once

#include "function.hpp"

namespace velmorix::rt {

// Raises the process's soft limit of open files to its hard limit, as far as the kernel
// allows; done once, when a command starts serving.
void raise_open_file_limit();

// The shares of the soft limit of open files, read now, once a reserve for everything
// else (the interpreter, logs, stores, children's pipes) is set apart. A server's
// connections take half of what is left (a connected client holds its event stream and
// the connection of its requests), and a bridge's upstream sessions the other half, a
// quarter in sessions: each costs up to two descriptors, its connection for requests and
// its event stream.
long connection_share();
long upstream_session_share();

// uvicorn's HTTP protocol (the one it would choose itself), refusing a NEW connection past
// the connection share: it is answered 503 and closed at once. Connections already open go
// on being served whatever their number, unlike uvicorn's own `limit_concurrency`, which
// answers every request 503 while the count is at its bound, those of clients already
// connected included.
nb::object bounded_http_protocol(nb::handle globals);

// Makes the running event loop report a listening socket that ran out of descriptors at
// most once a minute. asyncio retries such an accept for every connection waiting in the
// listening queue, and reports each failure with its traceback: at the limit, that fills
// a disk in minutes.
void quiet_accept_failures(nb::handle globals);

} // namespace velmorix::rt
