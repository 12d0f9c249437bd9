// Multiplex interrupt (INT 2Fh) repairs: the chain of multiplex handlers is watched, and a few
// calls that would run into a dead or self-referencing chain are answered or passed on to the
// handler installed before the current one.
#pragma once

#include "core/cpu286.h"

namespace pellorn::machine {

struct BiosIntContext;

// Answers or chains one INT 2Fh call (true); false declines it, and the CPU delivers the
// interrupt through the vector table or the IDT. Tracks the INT 2Fh vector in `ctx` on every
// call. Chaining pushes a FLAGS/CS/IP frame and a software-interrupt frame and moves CS:IP.
bool Int2fService(core::CPU286& cpu, BiosIntContext& ctx);

}  // namespace pellorn::machine
