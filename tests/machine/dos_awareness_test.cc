// DOS awareness: finding DOS's tables and marking drive D: stale after a host change (checked
// byte for byte against a DOS laid out in guest memory), FCB names, and the INT 21h read record.
#include <cstring>
#include <map>

#include "machine/dos_fcb.h"
#include "machine_test_support.h"

namespace pellorn::machine {
namespace {

using testing::ScratchDir;

// A DOS 4+-style layout as FreeDOS has it: List of Lists at 0DA6h (below 1000h, where FreeDOS
// keeps it), five 88-byte CDS entries at 5470h, D:'s DPB at 1900h, three disk buffers in
// segment 0280h linked by offsets (a ring), the first one named at L+47h.
struct FakeDos {
  static constexpr uint32_t kL = 0x0DA6, kCds = 0x5470, kDpbD = 0x1900, kBufSeg = 0x0280;
  static constexpr uint16_t kBuf[3] = {0x0010, 0x0230, 0x0450};

  static void Put16(std::vector<uint8_t>& mem, uint32_t a, uint16_t v) {
    mem[a] = static_cast<uint8_t>(v);
    mem[a + 1] = static_cast<uint8_t>(v >> 8);
  }
  static void PutFar(std::vector<uint8_t>& mem, uint32_t a, uint32_t linear) {
    Put16(mem, a, static_cast<uint16_t>(linear & 0xF));
    Put16(mem, a + 2, static_cast<uint16_t>(linear >> 4));
  }
  // The first 640 KiB with the tables in place.
  static std::vector<uint8_t> Build(const char* c_path = "C:\\", uint16_t d_flags = 0x4000) {
    std::vector<uint8_t> mem(0xA0000, 0);
    for (uint32_t i = 0; i < 12; ++i) mem[kL - 12 + i] = static_cast<uint8_t>(0xA0 + i);  // words below L
    Put16(mem, kL + 0x10, 0x0200);
    PutFar(mem, kL + 0x12, kL + 0x47);
    PutFar(mem, kL + 0x16, kCds);
    mem[kL + 0x20] = 3;
    mem[kL + 0x21] = 5;
    std::memcpy(&mem[kL + 0x2C], "NUL     ", 8);
    Put16(mem, kL + 0x47, kBuf[0]);
    Put16(mem, kL + 0x49, kBufSeg);
    for (uint32_t k = 0; k < 5; ++k) {
      const uint32_t e = kCds + k * 88;
      const std::string path = k == 2 ? c_path : std::string(1, static_cast<char>('A' + k)) + ":\\";
      std::memcpy(&mem[e], path.c_str(), path.size() + 1);
      Put16(mem, e + 0x43, k == 3 ? d_flags : (k < 3 ? 0x4000 : 0));
      if (k == 3) PutFar(mem, e + 0x45, kDpbD);
      Put16(mem, e + 0x49, 0x0000);
      Put16(mem, e + 0x4B, 0x0000);
    }
    mem[kDpbD] = 3;                       // drive D:
    mem[kDpbD + 0x18] = 0x00;             // accessed
    Put16(mem, kDpbD + 0x19, 0x1940);     // next DPB, which must stay
    Put16(mem, kDpbD + 0x1F, 0x0123);     // free clusters
    const uint8_t drive[3] = {3, 2, 0x07};  // D:, C:, and one of D:'s DPB under another number
    for (int i = 0; i < 3; ++i) {
      const uint32_t b = kBufSeg * 16 + kBuf[i];
      Put16(mem, b, kBuf[(i + 1) % 3]);
      mem[b + 4] = drive[i];
      mem[b + 5] = 0x42;  // dirty FAT sector
      PutFar(mem, b + 0x0D, i == 2 ? kDpbD : 0x1000);
    }
    return mem;
  }
};

class DosAwareness : public ::testing::Test {
 protected:
  void SetUp() override { m.Reset(); }
  void Load(const std::vector<uint8_t>& mem) { m.WriteMemory(0, mem); }
  std::vector<uint8_t> Snapshot() const {
    std::vector<uint8_t> v(0xA0000);
    for (uint32_t a = 0; a < v.size(); ++a) v[a] = m.ReadMemory(a);
    return v;
  }
  // The addresses whose bytes differ, with the new values.
  std::map<uint32_t, uint8_t> Changes(const std::vector<uint8_t>& before) const {
    std::map<uint32_t, uint8_t> out;
    for (uint32_t a = 0; a < before.size(); ++a) {
      if (m.ReadMemory(a) != before[a]) out[a] = m.ReadMemory(a);
    }
    return out;
  }
  void Refresh() { RefreshDosDriveState(ImplOf(m)->memory, ImplOf(m)->dos_cds_cache, 3); }
  ScratchDir dir;
  Machine m{1u << 20, 256 * 1024};
};

TEST_F(DosAwareness, InvalidatesExactlyTheStateOfDriveD) {
  // C: sits in a subdirectory: the tables still validate.
  const std::vector<uint8_t> dos = FakeDos::Build("C:\\FDOS\\BIN");
  Load(dos);
  Refresh();
  std::map<uint32_t, uint8_t> expected;
  for (uint32_t i = 0x49; i <= 0x4C; ++i) expected[FakeDos::kCds + 3 * 88 + i] = 0xFF;
  expected[FakeDos::kDpbD + 0x18] = 0xFF;  // media check forced
  expected[FakeDos::kDpbD + 0x1F] = 0xFF;  // free space unknown
  expected[FakeDos::kDpbD + 0x20] = 0xFF;
  for (int i : {0, 2}) {  // D:'s buffer and the one holding D:'s DPB: freed, dirty bit dropped
    const uint32_t b = FakeDos::kBufSeg * 16 + FakeDos::kBuf[i];
    expected[b + 4] = 0xFF;
    expected[b + 5] = 0x20;
  }
  EXPECT_EQ(Changes(dos), expected) << "nothing else, the words below the List of Lists included";
  const DosCdsCache& c = ImplOf(m)->dos_cds_cache;
  EXPECT_TRUE(c.valid);
  EXPECT_EQ(c.list_of_lists, FakeDos::kL);
  EXPECT_EQ(c.cds_base, FakeDos::kCds);
  EXPECT_EQ(c.entry_size, 88u);
  EXPECT_EQ(c.drive_count, 5);

  // A later refresh goes through the cache and writes the same bytes.
  Load(dos);
  Refresh();
  EXPECT_EQ(Changes(dos), expected);
}

TEST_F(DosAwareness, WritesNothingUnlessEveryTableValidates) {
  const struct {
    const char* what;
    std::vector<uint8_t> mem;
  } cases[] = {
      {"no DOS at all", std::vector<uint8_t>(0xA0000, 0)},
      {"D: is not a physical drive", FakeDos::Build("C:\\", 0x0000)},
      {"a CDS path without its end", [] {
         auto v = FakeDos::Build();
         std::memset(&v[FakeDos::kCds + 2 * 88 + 3], 'X', 0x40);
         return v;
       }()},
      {"C:'s entry names another drive", FakeDos::Build("A:\\")},
      {"no buffer chain to free", [] {
         auto v = FakeDos::Build();
         FakeDos::Put16(v, FakeDos::kL + 0x49, 0);
         return v;
       }()},
  };
  for (const auto& c : cases) {
    Load(c.mem);
    Refresh();
    EXPECT_TRUE(Changes(c.mem).empty()) << c.what;
  }
}

TEST_F(DosAwareness, ArrayValidationTable) {
  std::vector<uint8_t> mem = FakeDos::Build();
  FakeDos::Put16(mem, FakeDos::kCds + 88 + 0x43, 0x5000);  // B: is SUBSTed onto C:\TMP
  std::memcpy(&mem[FakeDos::kCds + 88], "C:\\TMP", 7);
  Load(mem);
  const core::PhysicalMemory& pm = ImplOf(m)->memory;
  EXPECT_TRUE(LooksLikeDosCdsArray(pm, FakeDos::kCds, 88, 5)) << "a SUBST entry names its target";
  EXPECT_FALSE(LooksLikeDosCdsArray(pm, FakeDos::kCds, 81, 5));
  EXPECT_FALSE(LooksLikeDosCdsArray(pm, FakeDos::kCds, 88, 6)) << "F: is not there";
  EXPECT_FALSE(LooksLikeDosCdsArray(pm, FakeDos::kCds, 88, 0));
  EXPECT_FALSE(LooksLikeDosCdsArray(pm, FakeDos::kCds, 88, 27));
}

TEST_F(DosAwareness, Dos3LayoutWithFarLinkedBuffers) {
  // 81-byte entries; buffers at 3000h and 3400h linked by far pointers from L+12h.
  std::vector<uint8_t> mem(0xA0000, 0);
  const uint32_t L = 0x2000, cds = 0x4000, dpb = 0x2800;
  FakeDos::Put16(mem, L + 0x10, 0x0200);
  FakeDos::PutFar(mem, L + 0x12, 0x3000);
  FakeDos::PutFar(mem, L + 0x16, cds);
  mem[L + 0x20] = 4;
  mem[L + 0x21] = 4;
  std::memcpy(&mem[L + 0x2C], "NUL     ", 8);
  for (uint32_t k = 0; k < 4; ++k) {
    const std::string p = std::string(1, static_cast<char>('A' + k)) + ":\\";
    std::memcpy(&mem[cds + k * 81], p.c_str(), 4);
    FakeDos::Put16(mem, cds + k * 81 + 0x43, 0x4000);
  }
  FakeDos::PutFar(mem, cds + 3 * 81 + 0x45, dpb);
  mem[dpb] = 3;
  FakeDos::PutFar(mem, 0x3000, 0x3400);
  mem[0x3004] = 3;
  FakeDos::PutFar(mem, 0x3400, 0xFFFFF);  // the end: FFFF:FFFF
  mem[0x3404] = 3;
  Load(mem);
  Refresh();
  const auto changes = Changes(mem);
  EXPECT_EQ(changes.at(dpb + 0x17), 0xFF) << "DOS 3 access flag";
  EXPECT_EQ(changes.at(dpb + 0x1E), 0xFF);
  EXPECT_EQ(changes.at(0x3004), 0xFF);
  EXPECT_EQ(changes.at(0x3404), 0xFF);
  EXPECT_EQ(changes.count(dpb + 0x18), 0u) << "the next-DPB pointer stays";
}

TEST(DosFcb, NamesAndBodyOffset) {
  const struct {
    uint8_t drive;
    const char* name;
    const char* ext;
    std::string text;
  } cases[] = {
      {3, "FOO     ", "TXT", "C:FOO.TXT"}, {0, "COMMAND ", "COM", "COMMAND.COM"}, {1, "README  ", "   ", "A:README"},
      {2, "        ", "BAK", "B:.BAK"},    {27, "X       ", "Y  ", "X.Y"},        {4, "A B     ", "c  ", "D:A B.c"},
      {0, "\x05" "ABC    ", "\x05" "  ", "\xE5" "ABC.\xE5"},
  };
  for (const auto& c : cases) {
    uint8_t name[8], ext[3];
    std::memcpy(name, c.name, 8);
    std::memcpy(ext, c.ext, 3);
    EXPECT_EQ(FormatDosFcbName(c.drive, name, ext), c.text) << c.text;
  }
  EXPECT_EQ(DosFcbBodyOffset(0xFF), 7u);
  EXPECT_EQ(DosFcbBodyOffset(0x00), 0u);
  EXPECT_EQ(DosFcbBodyOffset(0xFE), 0u);
}

// The run loop's record of an INT 21h AH=3Fh: a fake DOS at 0000:0600 answers with AX and CF
// taken from 0000:0620 and 0000:0622 (RETF 2 hands CF back).
TEST_F(DosAwareness, ReadRecordOfFailedAndLongReads) {
  m.WriteMemory(0x84, std::vector<uint8_t>{0x00, 0x06, 0x00, 0x00});
  m.WriteMemory(0x600, std::vector<uint8_t>{0xA1, 0x20, 0x06,        // mov ax, [0620h]
                                            0xF6, 0x06, 0x22, 0x06, 0x01,  // test byte [0622h], 1
                                            0xF8, 0x74, 0x01, 0xF9,  // clc; jz +1; stc
                                            0xCA, 0x02, 0x00});      // retf 2
  m.WriteMemory(0x10000, std::vector<uint8_t>{0xB4, 0x3F, 0xBB, 0x05, 0x00, 0xB9, 0x00, 0x02, 0xBA, 0x00, 0x08,
                                              0xCD, 0x21, 0xFA, 0xF4});
  std::vector<uint8_t> data(512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  m.WriteMemory(0x800, data);
  const auto run = [&](uint16_t ax, uint8_t cf) {
    m.WriteMemory(0x620, std::vector<uint8_t>{static_cast<uint8_t>(ax), static_cast<uint8_t>(ax >> 8), cf});
    m.SetRegister(0, 0x1000);
    m.SetRegister(1, 0);
    m.SetRegister(10, 0);
    m.SetRegister(6, 0x7000);
    ImplOf(m)->cpu.halted_ = 0;
    m.RunTicks(100);
    return m.GetDosLastInt21ReadInfo();
  };
  m.EnableDosLastInt21ReadTracking(true);
  Machine::DosInt21ReadInfo r = run(0x0006, 1);
  EXPECT_EQ(r.ok, 0);
  EXPECT_EQ(r.ax, 6);
  EXPECT_EQ(r.cf, 1);
  EXPECT_EQ(r.bytes_read, 0);
  EXPECT_EQ(r.buffer_linear, 0u);
  EXPECT_EQ(r.data_length, 0);
  EXPECT_EQ(r.requested, 0x200);
  r = run(0x0200, 0);
  EXPECT_EQ(r.ok, 1);
  EXPECT_EQ(r.bytes_read, 0x200);
  EXPECT_EQ(r.data_length, 64);
  EXPECT_EQ(r.data[63], 63);
  m.EnableDosLastInt21ReadTracking(true);  // already on: the record stays
  EXPECT_EQ(m.GetDosLastInt21ReadInfo().data_length, 64);
  m.EnableDosLastInt21ReadTracking(false);
  EXPECT_EQ(m.GetDosLastInt21ReadInfo().data_length, 0);
}

}  // namespace
}  // namespace pellorn::machine
