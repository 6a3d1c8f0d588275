#pragma once
// The utility functions of `zorv` (see extra.hpp), one API function each,
// and the argument reader they share. Internal to the utilities group.
#include <string_view>

#include "response/api.hpp"

namespace response::extra {

// Argument `arg` of the text kind, without copying a string: a Lua string
// (strict UTF-8) is viewed where it lies; a number is replaced in its slot by
// the text `tostring` gives for it. The view lives as long as the call's
// arguments. Throws the text kind's conversion error.
std::string_view text_argument(Call& call, int arg);

int split(Call& call);
int splitn(Call& call);
int rsplit(Call& call);
int rsplitn(Call& call);

int print_table(Call& call);

int gzip(Call& call);

}  // namespace response::extra
