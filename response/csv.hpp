#pragma once
// `zorv.csv.open`: reads a whole CSV file into a table of row tables keyed by
// the names of its first record (or by field position "0", "1", ...). The
// dialect and its limits are those of csv_reader.hpp. Every failure raises
// "runtime error: " + its text; no partial result.
#include <string>

#include "response/api_builder.hpp"

namespace response::csv {

// The settings gathered from the arguments: the first UTF-8 string is the
// path, the second sets the delimiter (the low eight bits of its first
// character; an empty or non-UTF-8 string leaves it unset), the first
// boolean sets has_headers; other values are ignored.
struct CsvOpenOptions {
    std::string path;
    char delimiter = ',';
    bool has_headers = true;
};

// Registration group: the sub-table `zorv.csv`.
void csv_group(Registrar& r);

}  // namespace response::csv
