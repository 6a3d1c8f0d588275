// PLACEHOLDER (helper b): replaced by the module.
#include "response/web/web.hpp"

namespace response::web {

void web_group(Registrar& r) {
    auto t = r.new_table();
    r.store("web", t);
}

}  // namespace response::web
