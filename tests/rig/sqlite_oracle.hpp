#pragma once
// Test rig: Python's sqlite3 as an independent reader of a database the
// agent wrote.
#include <filesystem>
#include <string>

#include "support/command.hpp"

namespace rig {

// What Python's sqlite3 reads from the database at `path` (opened read-only):
// the integrity check's first line, then each State row as "key data" in key
// order; or "error: ..." where it fails.
inline std::string sqlite_reading(const std::filesystem::path& path) {
    const std::string script =
        "import sqlite3, sys\n"
        "try:\n"
        "    c = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)\n"
        "    print(c.execute('pragma integrity_check').fetchone()[0])\n"
        "    for key, data in c.execute('select key, data from state order by key'): print(key, data)\n"
        "except Exception as e:\n"
        "    print('error:', e)\n";
    auto r = support::run_command({"python3", "-c", script, path.string()});
    if (!r) return "python3 did not run: " + r.error().display();
    return r->out;
}

}  // namespace rig
