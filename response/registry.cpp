// PLACEHOLDER (helper B replaces this file).
#include "response/registry.hpp"

namespace response::registry {

void registry_group(Registrar& r) {
    r.store("registry", r.new_table());
}

}  // namespace response::registry
