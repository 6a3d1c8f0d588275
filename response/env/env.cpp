// PLACEHOLDER (helper A replaces this file).
#include "response/env/env.hpp"

namespace response::env {

void env_group(Registrar& r) {
    r.store("env", r.new_table());
}

}  // namespace response::env
