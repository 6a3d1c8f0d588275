#pragma once
// The agent executable that the tests run. Every test that starts the built
// program names it through agent_exe(), so one environment variable points the
// whole suite at another build of the same program (the self-contained 32-bit
// executable, run through qemu-i386 by the kernel's binfmt_misc handler).
#include <string>

namespace support::testing {

// The agent executable the tests run: $ZORV_AGENT_EXE when set (and not
// empty), else the agent.exe of this build tree.
const std::string& agent_exe();

// Whether that executable runs under qemu-i386 ($ZORV_AGENT_EMULATED=1). Only
// the cases that need a facility the emulator lacks read it.
bool agent_emulated();

}  // namespace support::testing
