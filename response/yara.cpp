// PLACEHOLDER (helper Y replaces this file).
#include "response/yara.hpp"

namespace response::yara {

void yara_group(Registrar& r) {
    r.store("yara", r.new_table());
}

}  // namespace response::yara
