// The host's inspection interface: the three writers, the register numbering, the segment and
// descriptor-table readers, the descriptor lookup by selector, device and firmware readers, and
// that no reader changes the machine.
#include "machine_test_support.h"

namespace pellorn::machine {
namespace {

using testing::ScratchDir;

// Fixture for tests that set processor and device state directly through ImplOf, then check what
// the public readers of Machine report, or the other way round. Each test gets its own freshly
// reset machine, so expectations on reset values hold only until the test's first write.
class Inspection : public ::testing::Test {
 protected:
  void SetUp() override { m.Reset(); }
  core::CPU286& cpu() { return ImplOf(m)->cpu; }
  // Reads through the public numbering, 0 to 12, so two snapshots compare all the registers the
  // host can reach. It sees selectors only: a changed segment base needs its own check.
  std::array<uint16_t, 13> AllRegisters() const {
    std::array<uint16_t, 13> r{};
    for (int i = 0; i < 13; ++i) r[i] = m.GetRegister(i);
    return r;
  }

  ScratchDir dir;
  Machine m{16 << 20, 256 * 1024};
};

// Writes each register through SetRegister, then reads it back both from the processor field and
// through GetRegister. This way a pair of wrong but matching index tables can't pass.
TEST_F(Inspection, EveryRegisterIndex) {
  struct Case {
    int index;
    uint16_t core::CPU286::*field;
    core::CPU286::SegDescCache core::CPU286::*cache;  // null: no cache
    uint8_t access;
  } cases[] = {
      {0, &core::CPU286::CS, &core::CPU286::cs_cache_, 0x9B}, {1, &core::CPU286::IP, nullptr, 0},
      {2, &core::CPU286::AX, nullptr, 0},  {3, &core::CPU286::BX, nullptr, 0},
      {4, &core::CPU286::CX, nullptr, 0},  {5, &core::CPU286::DX, nullptr, 0},
      {6, &core::CPU286::SP, nullptr, 0},  {7, &core::CPU286::BP, nullptr, 0},
      {8, &core::CPU286::SI, nullptr, 0},  {9, &core::CPU286::DI, nullptr, 0},
      {10, &core::CPU286::DS, &core::CPU286::ds_cache_, 0x93}, {11, &core::CPU286::ES, &core::CPU286::es_cache_, 0x93},
      {12, &core::CPU286::SS, &core::CPU286::ss_cache_, 0x93},
  };
  cpu().msw_ |= 1;  // the caches are real-mode ones whatever the mode
  for (const Case& c : cases) {
    const std::array<uint16_t, 13> before = AllRegisters();
    // Gives each index its own value: 0 gets 0123h, 10 gets ABCDh, 12 gets CDEFh. A write that
    // lands in the wrong register therefore shows up.
    const uint16_t value = static_cast<uint16_t>(0x1111 * (c.index % 15) + 0x0123);
    m.SetRegister(c.index, value);
    EXPECT_EQ(cpu().*c.field, value) << c.index;
    EXPECT_EQ(m.GetRegister(c.index), value) << c.index;
    for (int other = 0; other < 13; ++other) {
      if (other == c.index) continue;
      EXPECT_EQ(m.GetRegister(other), before[other]) << c.index << " moved " << other;
    }
    if (c.cache != nullptr) {
      const core::CPU286::SegDescCache& k = cpu().*c.cache;
      // The widening comes before the shift so that the top four bits survive: ABCDh in DS must
      // give base ABCD0h. Protected mode is on at this point, yet no descriptor table is
      // consulted.
      EXPECT_EQ(k.base, uint32_t{value} << 4) << c.index;
      EXPECT_EQ(k.limit, 0xFFFF) << c.index;
      EXPECT_EQ(k.access, c.access) << c.index;
      EXPECT_EQ(k.valid, 1) << c.index;
    }
  }
  const std::array<uint16_t, 13> before = AllRegisters();
  // Kept apart from the register snapshot because a bad index could alter the cached code base
  // while leaving the CS selector as it was.
  const uint32_t cs_base = cpu().cs_base_;
  for (int bad : {13, -1, 100, INT32_MIN}) {
    EXPECT_EQ(m.GetRegister(bad), 0) << bad;
    m.SetRegister(bad, 0x7777);
  }
  EXPECT_EQ(AllRegisters(), before);
  EXPECT_EQ(cpu().cs_base_, cs_base);
}

TEST_F(Inspection, SegmentReaders) {
  // Right after Reset: DS 0 with an invalid cache.
  EXPECT_EQ(m.GetCpuDsBase(), 0u);
  Machine::CpuDescriptorInfo d = m.GetCpuDsDescriptor();
  // The reader reports a valid descriptor even though the cache behind it is marked invalid, so
  // this flag must not be read as the cache's own. The access byte still comes out raw, as 00h.
  EXPECT_TRUE(d.valid);
  EXPECT_EQ(d.limit, 0xFFFF);
  EXPECT_EQ(d.access, 0x00);
  EXPECT_EQ(m.GetCpuCsBase(), 0xF0000u);

  m.SetRegister(0, 0x1234);
  EXPECT_EQ(m.GetCpuCsBase(), 0x12340u);
  d = m.GetCpuCsDescriptor();
  EXPECT_EQ(d.selector, 0x1234);
  EXPECT_EQ(d.base, 0x12340u);
  EXPECT_EQ(d.limit, 0xFFFF);
  EXPECT_EQ(d.access, 0x9B);
  EXPECT_TRUE(d.valid);

  // An invalid cache counts as selector * 16; a valid one by its base.
  cpu().ES = 0x0800;
  // The fields are base, limit, access and valid. With valid at 0 the base 123456h is ignored and
  // 0800h * 16 = 8000h is reported, while the limit 0FFFh is still taken from the cache. Setting
  // valid alone then switches the answer to the cached base.
  cpu().es_cache_ = {0x123456, 0x0FFF, 0x92, 0};
  EXPECT_EQ(m.GetCpuEsBase(), 0x8000u);
  d = m.GetCpuEsDescriptor();
  EXPECT_EQ(d.base, 0x8000u);
  EXPECT_EQ(d.limit, 0x0FFF);
  cpu().es_cache_.valid = 1;
  EXPECT_EQ(m.GetCpuEsBase(), 0x123456u);
  cpu().SS = 0x0010;
  cpu().ss_cache_ = {0x4000, 0x00FF, 0x96, 1};
  EXPECT_EQ(m.GetCpuSsDescriptor().base, 0x4000u);
  EXPECT_EQ(m.GetCpuSsDescriptor().access, 0x96);

  // Every base, limit and selector in this group differs from the others, so a reader wired to the
  // wrong table register fails.
  cpu().gdtr_ = {0x012345, 0x00FF};
  cpu().idtr_ = {0x020000, 0x07FF};
  cpu().ldt_cache_ = {0x030000, 0x0017};
  cpu().tss_cache_ = {0x040000, 0x002B};
  cpu().ldtr_ = 0x0018;
  cpu().tr_ = 0x0020;
  EXPECT_EQ(m.GetCpuGdtBase(), 0x012345u);
  EXPECT_EQ(m.GetCpuGdtLimit(), 0x00FF);
  EXPECT_EQ(m.GetCpuIdtBase(), 0x020000u);
  EXPECT_EQ(m.GetCpuIdtLimit(), 0x07FF);
  EXPECT_EQ(m.GetCpuLdtBase(), 0x030000u);
  EXPECT_EQ(m.GetCpuLdtLimit(), 0x0017);
  EXPECT_EQ(m.GetCpuTssBase(), 0x040000u);
  EXPECT_EQ(m.GetCpuTssLimit(), 0x002B);
  EXPECT_EQ(m.GetCpuLdtrSelector(), 0x0018);
  EXPECT_EQ(m.GetCpuTrSelector(), 0x0020);
  EXPECT_EQ(m.GetCpuWin30DosxLowGdtBase(), 0u);

  // Flags, IOPL and the privilege level.
  cpu().PF = cpu().SF = cpu().TF = cpu().DF = cpu().OF = cpu().NT = 1;
  cpu().IOPL = 2;
  // The sum reaches 6 only if each of the six flags reads as exactly 1.
  EXPECT_EQ(m.GetPF() + m.GetSF() + m.GetTF() + m.GetDF() + m.GetOF() + m.GetNT(), 6);
  EXPECT_EQ(m.GetIOPL(), 2);
  EXPECT_EQ(m.GetCPL(), 0) << "real mode";
  EXPECT_FALSE(m.GetCpuProtectedMode());
  cpu().msw_ |= 1;
  cpu().CS = 0x000B;
  // Selector 000Bh has RPL 3, and the access bytes FBh and F3h both carry DPL 3 in bits 5 and 6.
  // All three sources agree on the expected level.
  cpu().cs_cache_ = {0, 0xFFFF, 0xFB, 1};  // DPL 3 code
  cpu().ss_cache_ = {0, 0xFFFF, 0xF3, 1};  // DPL 3 data
  EXPECT_EQ(m.GetCPL(), 3);
  EXPECT_TRUE(m.GetCpuProtectedMode());
}

TEST_F(Inspection, DescriptorBySelector) {
  core::CPU286& c = cpu();
  // The GDT at 5000h: slot 1 a data segment, slot 2 a call gate (reported as stored).
  m.WriteMemory(0x5008, {0xFF, 0x0F, 0x00, 0x20, 0x01, 0x93, 0xAA, 0xBB});
  // Read as a segment descriptor, these bytes give limit 1234h, base 020008h and access E4h. In a
  // call gate the same fields are the offset, the target selector and the word count; the lookup
  // doesn't translate them.
  m.WriteMemory(0x5010, {0x34, 0x12, 0x08, 0x00, 0x02, 0xE4, 0x00, 0x00});
  m.WriteMemory(0x6000, {0x00, 0x02, 0x00, 0x00, 0x0B, 0x92});  // LDT entry 0: an ordinary slot
  m.WriteMemory(0x6008, {0x00, 0x01, 0x00, 0x00, 0x0A, 0xF2});  // LDT slot 1
  c.gdtr_ = {0x5000, 0x0007};
  c.ldt_cache_ = {0x6000, 0x000F};
  c.ldtr_ = 0x0018;
  // A selector's index times 8 is the slot's offset, and bit 2 picks the LDT. Selector 0008h needs
  // bytes 8 to 0Fh, so the inclusive table limit must be at least 0Fh; 0Eh cuts off the last byte
  // and the lookup fails. Entry 0 is refused in the GDT only.
  struct Case {
    const char* name;
    uint16_t gdt_limit;
    uint16_t selector;
    bool found;
    uint32_t base;
    uint16_t limit;
    uint8_t access;
  } cases[] = {
      {"null selector", 0xFFFF, 0x0000, false, 0, 0, 0},
      {"index 0 with RPL", 0xFFFF, 0x0003, false, 0, 0, 0},
      {"LDT entry 0", 0xFFFF, 0x0004, true, 0x0B0000, 0x0200, 0x92},
      {"past a limit of 7", 0x0007, 0x0008, false, 0, 0, 0},
      {"slot cut by limit 0Eh", 0x000E, 0x0008, false, 0, 0, 0},
      {"limit 0Fh", 0x000F, 0x0008, true, 0x012000, 0x0FFF, 0x93},
      {"RPL kept", 0x000F, 0x000B, true, 0x012000, 0x0FFF, 0x93},
      {"a gate as stored", 0x0017, 0x0010, true, 0x020008, 0x1234, 0xE4},
      {"LDT slot 1", 0x0007, 0x000F, true, 0x0A0000, 0x0100, 0xF2},
  };
  Machine::CpuDescriptorInfo none{};
  c.ldtr_ = 0;
  // Selector 000Fh is slot 1 of the LDT. The LDT cache still holds a usable base and limit here,
  // so it is the zero LDTR that makes the lookup fail.
  EXPECT_FALSE(m.GetCpuDescriptorBySelector(0x000F, none)) << "no LDT loaded";
  c.ldtr_ = 0x0018;
  for (const Case& k : cases) {
    c.gdtr_.limit = k.gdt_limit;
    // Filled with marker values so that a failed lookup can be seen to leave the caller's selector
    // alone, and a successful one to replace each field.
    Machine::CpuDescriptorInfo out{0x5555, 0x55, 0x55, 0x55, false};
    EXPECT_EQ(m.GetCpuDescriptorBySelector(k.selector, out), k.found) << k.name;
    if (!k.found) {
      EXPECT_EQ(out.selector, 0x5555) << k.name << ": untouched";
      continue;
    }
    EXPECT_EQ(out.selector, k.selector) << k.name;
    EXPECT_EQ(out.base, k.base) << k.name;
    EXPECT_EQ(out.limit, k.limit) << k.name;
    EXPECT_EQ(out.access, k.access) << k.name;
    EXPECT_TRUE(out.valid) << k.name;
  }

  // The address the CPU uses: A20 off wraps at 1 MiB.
  m.WriteMemory(0x000010, {0x11, 0x11, 0x00, 0x00, 0x01, 0x92});
  m.WriteMemory(0x100010, {0x22, 0x22, 0x00, 0x00, 0x02, 0x92});
  c.gdtr_ = {0x100008, 0x000F};
  Machine::CpuDescriptorInfo out;
  ASSERT_TRUE(m.GetCpuDescriptorBySelector(0x0008, out));
  EXPECT_EQ(out.limit, 0x1111);
  ImplOf(m)->bus.SetA20(true);
  ASSERT_TRUE(m.GetCpuDescriptorBySelector(0x0008, out));
  EXPECT_EQ(out.limit, 0x2222);

  // A table inside the VGA window: read from RAM, the adapter's latches stay as they were.
  devices::VGAText& vga = ImplOf(m)->vga;
  vga.gc[6] = 0x05;  // graphics at A0000h
  // Four different values, because a read through the adapter would load the latches from display
  // memory. A debugger's lookup that did so would corrupt a guest's next latched write.
  for (int p = 0; p < 4; ++p) vga.latch[p] = static_cast<uint8_t>(0x10 + p);
  m.WriteMemory(0xA0008, {0x33, 0x33, 0x00, 0x00, 0x03, 0x92});
  c.gdtr_ = {0xA0000, 0x000F};
  ASSERT_TRUE(m.GetCpuDescriptorBySelector(0x0008, out));
  EXPECT_EQ(out.limit, 0x3333);
  for (int p = 0; p < 4; ++p) EXPECT_EQ(vga.latch[p], 0x10 + p);
}

TEST_F(Inspection, DeviceAndFirmwareReaders) {
  Machine::Impl& i = *ImplOf(m);
  core::Bus& bus = i.bus;
  // A write to port 64h sets the input-full bit (02h) and the command bit (08h), hence the mask
  // 0Ah. The host reader has to be checked before the port read below, since that read clears bit
  // 1. Command A7h also turns the auxiliary port off.
  bus.WritePort8(0x64, 0xA7);
  EXPECT_EQ(m.GetKbcStatus() & 0x0A, 0x0A) << "input full and command, as stored";
  EXPECT_FALSE(m.GetKbcAuxEnabled());
  EXPECT_EQ(bus.ReadPort8(0x64) & 0x02, 0) << "the guest's read never shows bit 1";
  EXPECT_EQ(m.GetKbcStatus() & 0x02, 0) << "and clears it";
  EXPECT_EQ(m.GetKbcCommandByte(), 0x65);
  EXPECT_EQ(m.GetKbcOutputPort(), 0x01);
  EXPECT_TRUE(m.GetKbcKeyboardScanningEnabled());
  EXPECT_FALSE(m.GetKbcAuxStreamingEnabled());
  // Command 20h asks for the command byte, so exactly one answer byte waits in the queue.
  bus.WritePort8(0x64, 0x20);
  EXPECT_EQ(m.GetKbcQueueCount(), 1);

  i.int10_trace.seq_count = 16;
  for (uint8_t k = 0; k < 16; ++k) {
    i.int10_trace.ah_seq[k] = static_cast<uint8_t>(k + 1);
    i.int10_trace.ip_seq[k] = static_cast<uint16_t>(0x100 + k);
  }
  EXPECT_EQ(m.GetInt10SeqCount(), 16);
  EXPECT_EQ(m.GetInt10AhSeqAt(15), 16);
  EXPECT_EQ(m.GetInt10IpSeqAt(15), 0x10F);
  EXPECT_EQ(m.GetInt10AhSeqAt(16), 0);
  EXPECT_EQ(m.GetInt10CsSeqAt(200), 0);
  i.int10_trace.seq_count = 3;
  EXPECT_EQ(m.GetInt10AlSeqAt(3), 0);

  // Register 0Ch is the high byte of the start address and 0Dh the low one: 01h and 40h give
  // 0140h.
  i.vga.crtc[0x0C] = 0x01;
  i.vga.crtc[0x0D] = 0x40;
  EXPECT_EQ(m.GetVgaTextStartAddress(), 0x0140);
  EXPECT_EQ(m.GetVgaTextActivePageOffset(), 0x0140);
  // The palette comes out as one flat array, three bytes a colour: 255 * 3 + 2 = 767, its last
  // byte.
  i.vga.dac[255][2] = 0x3F;
  EXPECT_EQ(m.GetVgaDacRegs()[767], 0x3F);
  i.vga.attr[0x14] = 0x0C;
  EXPECT_EQ(m.GetVgaAttrRegs()[0x14], 0x0C);
  EXPECT_EQ(m.GetVgaGfxRegs()[6], i.vga.gc[6]);
  EXPECT_EQ(m.GetVgaTextVramSize(), 256u * 1024);

  // The members without state behind them.
  const uint64_t zeros[] = {
      m.GetKbcLastCmd(),      m.GetKbcLastStatus(),    m.GetKbcLastDataRead(),   m.GetKbcLastDataWrite(),
      m.GetKbcCmdWriteCount(), m.GetKbcDataReadCount(), m.GetKbcDataWriteCount(), m.GetKbcStatusReadCount(),
      m.GetKbcTraceEntryCount(), m.GetInt13Ah0Count(),  m.GetInt13Ah2Count(),     m.GetInt13FailCount(),
      m.GetInt13AhSeqCount(), m.GetInt13AhSeqAt(0),    m.GetInt13AlSeqAt(0),     m.GetInt13BxSeqAt(0),
      m.GetInt13ChSeqAt(0),   m.GetInt13ClSeqAt(0),    m.GetInt13CsSeqAt(0),     m.GetInt13DhSeqAt(0),
      m.GetInt13DlSeqAt(0),   m.GetInt13EsSeqAt(0),    m.GetInt13IpSeqAt(0),     m.GetPostPort80Count(),
      m.GetPostPort80LastNonZero(), m.GetPostPort80NonZeroCount(), m.GetVgaTextWriteCount(),
      m.GetVgaTextLastWriteOffset(), m.GetVgaTextLastWriteValue(),
  };
  for (size_t k = 0; k < std::size(zeros); ++k) EXPECT_EQ(zeros[k], 0u) << k;
  EXPECT_EQ(m.GetKbcTraceEntry(0), "");
}

// A machine with bytes waiting everywhere: reading everything moves nothing.
TEST_F(Inspection, ReadersChangeNothing) {
  Machine::Impl& i = *ImplOf(m);
  i.bus.WritePort8(0x64, 0x20);      // a controller byte waits
  // DTR and RTS go on before the movement is injected, as a serial mouse draws its power from
  // these lines.
  i.com1.mcr = 0x03;
  m.InjectMouseDelta(1, 1);          // serial bytes wait
  i.pic_slave.irr = 0x10;
  i.pit.channels[0].latched = true;  // a latched count waits for the guest
  i.vga.gc[6] = 0x05;
  // Puts the descriptor table inside the VGA graphics window, so the lookups below would disturb
  // the latches if they went through the adapter. The limit FFFFh keeps all the GDT slots tried
  // within the table.
  i.cpu.gdtr_ = {0xA0000, 0xFFFF};
  // The copies are taken once all the setup is done, so any difference found later comes from the
  // readers alone.
  const KbcState kbc = i.kbc;
  const SerialMousePortState com1 = i.com1;
  const uint8_t irr = i.pic_slave.irr;
  const core::CPUState state = i.cpu.state();
  const std::array<uint16_t, 13> regs = AllRegisters();
  uint8_t latch[4];
  std::copy(i.vga.latch, i.vga.latch + 4, latch);

  Machine::CpuDescriptorInfo out;
  // Steps of 4 flip the table bit each time: indexes 0 to 7 are tried in both the GDT and the LDT.
  for (uint16_t s = 0; s < 0x40; s += 4) m.GetCpuDescriptorBySelector(s, out);
  (void)m.GetKbcStatus();
  (void)m.GetKbcQueueCount();
  (void)m.GetPort61();
  (void)m.GetPitCounter();
  (void)m.GetPitEnabled();
  (void)m.GetPitPhaseTicksLeft();
  (void)m.GetMouseDriverInfo();
  (void)m.GetVgaTextCursor();
  (void)m.GetVgaDacRegs();
  (void)m.GetCPUState();
  (void)m.ReadMemory(0xA0000);
  (void)m.GetBdaVideoMode();

  // Comparing whole structures also covers fields that have no reader of their own.
  EXPECT_EQ(std::memcmp(&kbc, &i.kbc, sizeof kbc), 0);
  EXPECT_EQ(std::memcmp(&com1, &i.com1, sizeof com1), 0);
  EXPECT_EQ(i.pic_slave.irr, irr);
  EXPECT_TRUE(i.pit.channels[0].latched);
  EXPECT_EQ(i.cpu.state().cycle_count, state.cycle_count);
  EXPECT_EQ(AllRegisters(), regs);
  EXPECT_EQ(std::memcmp(latch, i.vga.latch, 4), 0);
}

TEST(InspectionMemory, RawReadsAndWritesStopAtTheInstalledRam) {
  ScratchDir dir;
  Machine m(1 << 20, 256 * 1024);
  m.Reset();
  EXPECT_EQ(m.ReadMemory(0x100000), 0xFF);
  // The backing store is shared by the class and reaches beyond this machine's 1 MiB, so bytes
  // past the installed RAM can be inspected directly. ReadMemory can't show them, as it answers
  // FFh there.
  const uint8_t past[2] = {core::PhysicalMemory::data_[0x100000], core::PhysicalMemory::data_[0x100001]};
  m.WriteMemory(0x100000, uint8_t{static_cast<uint8_t>(past[0] + 1)});
  EXPECT_EQ(m.ReadMemory(0x100000), 0xFF);
  // Two of the four bytes fit. The write is cut at the end of RAM, not refused as a whole, and the
  // last two values differ from what the store holds so that a spill would be noticed.
  m.WriteMemory(0xFFFFE, {1, 2, static_cast<uint8_t>(past[0] + 1), static_cast<uint8_t>(past[1] + 1)});
  EXPECT_EQ(m.ReadMemory(0xFFFFE), 1);
  EXPECT_EQ(m.ReadMemory(0xFFFFF), 2);
  EXPECT_EQ(core::PhysicalMemory::data_[0x100000], past[0]) << "nothing past the RAM, in the store either";
  EXPECT_EQ(core::PhysicalMemory::data_[0x100001], past[1]);
  // The second byte's address would overflow 32 bits and become 0.
  m.WriteMemory(0xFFFFFFFF, {9, 9});  // no wrap to address 0
  EXPECT_EQ(m.ReadMemory(0), core::PhysicalMemory::data_[0]);
  EXPECT_NE(m.ReadMemory(0), 9);
  // Raw: a write into B8000h changes RAM, not the display memory.
  const uint8_t before = m.GetVgaTextVram()[0];
  m.WriteMemory(0xB8000, uint8_t{static_cast<uint8_t>(before + 1)});
  EXPECT_EQ(m.GetVgaTextVram()[0], before);
  EXPECT_EQ(m.ReadMemory(0xB8000), static_cast<uint8_t>(before + 1));

  // A second machine while this one lives is inert: its readers answer 0.
  Machine inert(1 << 20, 0);
  Machine::CpuDescriptorInfo out;
  // The lookup reports failure, while the readers after it return zeroed values that a caller can
  // index as usual.
  EXPECT_FALSE(inert.GetCpuDescriptorBySelector(0x0008, out));
  EXPECT_EQ(inert.GetMouseDriverInfo().max_x, 0);
  EXPECT_EQ(inert.GetVgaDacRegs()[0], 0);
  EXPECT_EQ(inert.GetCpuCsBase(), 0u);
}

}  // namespace
}  // namespace pellorn::machine
