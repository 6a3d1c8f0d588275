#pragma once
// `zorv.hash`: MD5, SHA-1, SHA-256 and the ssdeep fuzzy hash of a file named
// by its path (`md5`, `sha1`, `sha256`, `fuzzy`) or of a bytes table
// (`md5_data`, `sha1_data`, `sha256_data`, `fuzzy_data`).
//
//   local digest, err = zorv.hash.sha256("/etc/hostname")   -- 64 hex digits, nil
//   zorv.hash.fuzzy_data({})                                 -- "3::", nil
//
// Path forms open the file with `support::open_host_file` (a FIFO, socket or
// device is refused at once with "Not a regular file", never opened) and read
// it to end of file, so /proc files that report size 0 are hashed whole. Only
// the one digest asked for is computed. Failures come back as nil and the I/O
// error's text; nothing is logged. A stop of the run is seen between reads:
// the file is closed and the run's stop error raised. Data forms never fail
// once their argument converts.
#include "response/api_builder.hpp"

namespace response::hash {

// Registration group: the sub-table `zorv.hash`.
void hash_group(Registrar& r);

}  // namespace response::hash
