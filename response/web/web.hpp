#pragma once
// `zorv.web`: an HTTP(S) client bound to one URL.
//
//   local c = zorv.web.new("https://example.org/data")
//   c:add_header("Authorization", "Bearer x")   -- true, nil / false, "Unable to add header"
//   local bytes, err = c:get()                   -- the body as a bytes table, any status
//
// `zorv.web.new(url)` gives a `LuaWebClient` holding the URL (never checked)
// and its own `agent_web::modern::WebClient`. Methods, in this order:
//   proxy(text)              routes later requests through an HTTP proxy
//                            ("[user:password@]host[:port]"); a text with two
//                            or more "@" only forgets the stored setting (the
//                            route stays); a refused setting raises
//                            "runtime error: Unable to setup proxy".
//   add_header(name, value)  a pending header: it goes with the next request
//                            only; false and "Unable to add header" for an
//                            invalid name or value.
//   disable_tls_verification, enable_tls_verification: nothing; certificates
//                            are always verified.
//   get, download_data       GET; the body and nil whatever the status, or
//                            nil and "Unable to get data: <reason>".
//   post(bytes)              POST with exactly those bytes, no header added.
//   download_file(path)      GET into a file replaced only after success
//                            (download.hpp); failures raise.
//   download_string          GET; the body as strict UTF-8 text.
// Requests use the state's web limits (connection set-up, silent peer, reply
// cap) and stop with the run: a stopped request raises the run's stop error
// once it has let go of what it holds.
//
// Each object charges 256 KiB to the state (libcurl's handle and buffers
// live outside Lua's heap), so a loop that makes clients gets them collected
// in step, and closes its connection after each request: a dropped object
// waiting for the collector holds no socket.
#include "response/api_builder.hpp"

namespace response::web {

// Registration group: the sub-table `zorv.web` with `new`.
void web_group(Registrar& r);

}  // namespace response::web
