// PLACEHOLDER (helper C replaces this file).
#include "response/process.hpp"

namespace response::process {

void process_group(Registrar& r) {
    r.store("process", r.new_table());
}

}  // namespace response::process
