// The processor-shutdown hook. The AT's board answers every processor shutdown by resetting the
// CPU, whatever the BIOS data area holds; the ROM's POST then reads the CMOS shutdown code.
// Code 09h (the return from an extended-memory block move) is resumed on the host side instead,
// straight from the register frame the guest saved, without running the ROM's reset code.
#include <cstdio>

#include "machine/machine_impl.h"
#include "utils/utils.h"

namespace pellorn::machine {

namespace {

constexpr uint8_t kCmosShutdownCode = 0x0F;
constexpr uint8_t kBlockMoveReturn = 0x09;
constexpr uint32_t kFrameBytes = 26;

bool HookDisabled() {
  static const bool on = utils::environment_variable_flag_enabled("PELLORN_DISABLE_SHUTDOWN09_HOOK");
  return on;
}

bool TraceEnabled() {
  static const bool on = utils::environment_variable_flag_enabled("PELLORN_TRACE_SHUTDOWN09");
  return on;
}

// The frame at SS:SP (0040:0067 holds SP, 0040:0069 SS): DS, ES, the PUSHA registers DI SI BP
// SP BX DX CX AX, then the interrupt return frame IP, CS, FLAGS.
enum FrameWord { kDs, kEs, kDi, kSi, kBp, kSp, kBx, kDx, kCx, kAx, kIp, kCs, kFlags, kFrameWords };

}  // namespace

namespace {

// The host-side resume of shutdown code 09h; false (nothing changed) when the code, the switch
// or the frame does not allow it.
bool ResumeBlockMoveReturn(core::CPU286* cpu, ShutdownHookContext& s) {
  if (HookDisabled()) return false;
  if (s.cmos[kCmosShutdownCode] != kBlockMoveReturn) return false;
  const core::PhysicalMemory& m = *s.memory;
  if (m.size_ < 0x046B) return false;
  const uint16_t ss = ReadPhysWord(m, 0x0469);
  const uint16_t sp = ReadPhysWord(m, 0x0467);
  const uint32_t frame = (uint32_t{ss} << 4) + sp;
  if (uint64_t{frame} + kFrameBytes > m.size_) return false;
  uint16_t w[kFrameWords];
  for (int i = 0; i < kFrameWords; ++i) w[i] = ReadPhysWord(m, frame + 2 * i);

  if (TraceEnabled()) {
    std::fprintf(stderr,
                 "SHUTDOWN09 frame_ss:sp=%04X:%04X frame_phys=%05X ds=%04X es=%04X di=%04X si=%04X bp=%04X "
                 "sp=%04X bx=%04X dx=%04X cx=%04X ax=%04X cs:ip=%04X:%04X flags=%04X bda67=%04X bda69=%04X "
                 "cmos0f=%02X warm=%04X rst=%04X:%04X\n",
                 ss, sp, frame, w[kDs], w[kEs], w[kDi], w[kSi], w[kBp], w[kSp], w[kBx], w[kDx], w[kCx], w[kAx],
                 w[kCs], w[kIp], w[kFlags], sp, ss, kBlockMoveReturn, ReadPhysWord(m, 0x0472), ss, sp);
    std::fflush(stderr);
  }

  s.cmos[kCmosShutdownCode] = 0x00;  // each stored code is good for one resume
  if (s.port92 != nullptr) {
    s.port92->value &= static_cast<uint8_t>(~0x02);
    if (s.port92->bus != nullptr) s.port92->bus->SetA20(false);
  }
  if (s.kbc != nullptr) {
    s.kbc->output_port &= static_cast<uint8_t>(~0x02);
    if (s.kbc->bus != nullptr) s.kbc->bus->SetA20(false);
  }
  cpu->RestoreShutdownFrameRealMode(ss, sp, w[kDs], w[kEs], w[kDi], w[kSi], w[kBp], w[kSp], w[kBx], w[kDx],
                                    w[kCx], w[kAx], w[kCs], w[kIp], w[kFlags]);
  // The frame ends in the caller's interrupt return frame, so its FLAGS come back as an IRET
  // would restore them (the caller's IF, not a forced one), with the block move's success
  // status on top: AH = 0 (done by the restore), CF clear, ZF set.
  cpu->LoadFlagBits(w[kFlags]);
  cpu->CF = 0;
  cpu->ZF = 1;
  return true;
}

}  // namespace

bool MachineShutdownHook(core::CPU286* cpu, void* context) {
  ShutdownHookContext& s = *static_cast<ShutdownHookContext*>(context);
  if (!ResumeBlockMoveReturn(cpu, s)) PulseCpuResetLine(*cpu);
  return true;
}

}  // namespace pellorn::machine
