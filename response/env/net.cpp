// PLACEHOLDER (helper B replaces this file).
#include "response/env/net.hpp"

namespace response::env::net {

void net_group(Registrar& r) {
    r.store("net", r.new_table());
}

}  // namespace response::env::net
