// Remotes that accept connections and never answer (mcp_proxy_from_url.cpp).
//
// Such a remote costs every request that reaches it the whole connection bound; mounted on
// a server, it costs every request of that server, since each one lists or looks through
// every mounted remote. So once a remote has not answered in time, its proxy passes it over
// for a while: an attempt to reach it fails at once, and a server it is mounted on goes on
// without it and without a word (one warning when the pause begins). Then one attempt tries
// it again, while the others are still passed over: if the remote still does not answer,
// the pause doubles, up to a longest one; once it answers, or refuses outright, the pause
// is over. A remote that refuses connections costs nothing and is never passed over.
#pragma once

#include "runtime/rt.hpp"

namespace velmorix::core::proxy {

// What a proxy knows of its remote's silence: made with the remote's URL, the bound of the
// proxy's connections (seconds) and the module's namespace, whose _BACKOFF_SECONDS and
// _BACKOFF_MAX_SECONDS give the first and the longest pause and whose name the warnings bear.
nb::object new_silence(nb::handle url, nb::handle bound, nb::handle globals);

// An attempt to reach the remote begins: its record, or, while the remote is passed over,
// TimeoutError at once.
nb::object begin_attempt(nb::handle silence);
// The attempt has a session: whether the remote answers shows on it.
void attempt_connected(nb::handle attempt, nb::handle session);
// The attempt is over, ended by `exc` (null when it ended normally).
void end_attempt(nb::handle silence, nb::handle attempt, PyObject *exc);

// Whether a request failed with `exc` because the remote is silent and now passed over.
bool silenced(nb::handle silence, PyObject *exc);

} // namespace velmorix::core::proxy
