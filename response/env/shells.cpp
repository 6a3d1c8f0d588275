// PLACEHOLDER (helper A replaces this file).
#include "response/env/shells.hpp"

namespace response::env::shells {

void shells_group(Registrar& r) {
    (void)r.existing_table("env");
}

}  // namespace response::env::shells
