// PLACEHOLDER (helper C replaces this file).
#include "response/hash.hpp"

namespace response::hash {

void hash_group(Registrar& r) {
    r.store("hash", r.new_table());
}

}  // namespace response::hash
