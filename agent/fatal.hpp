#pragma once
// Stopping the program on a broken invariant (lives in support/, so the
// modules below the agent can stop it too).
#include "support/fatal.hpp"

namespace agent {

using support::FATAL_STATUS;
using support::fatal_stop;

}  // namespace agent
