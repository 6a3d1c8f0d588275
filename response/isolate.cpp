// PLACEHOLDER (helper B replaces this file).
#include "response/isolate.hpp"

namespace response::isolate {

namespace {

int isolator_placeholder(Call&) { throw ApiError::runtime("not built yet"); }

}  // namespace

void isolate_group(Registrar& r) {
    r.zorv().function<&isolator_placeholder>("isolator");
}

}  // namespace response::isolate
