// PLACEHOLDER (helper D replaces this file).
#include "response/csv.hpp"

namespace response::csv {

void csv_group(Registrar& r) {
    r.store("csv", r.new_table());
}

}  // namespace response::csv
