// PLACEHOLDER (helper D replaces this file).
#include "response/re.hpp"

namespace response::re {

void re_group(Registrar& r) {
    r.store("re", r.new_table());
}

}  // namespace response::re
