#include "response/fs.hpp"

namespace response::fs {

// PLACEHOLDER (helper L): the group adds nothing yet.
void fs_group(Registrar&) {}

}  // namespace response::fs
