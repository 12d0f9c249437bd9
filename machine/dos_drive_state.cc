// Keeping DOS coherent with host-side changes of drive D: (hard disk 1). DOS caches the drive
// in guest memory: its current-directory structure (CDS) entry, its drive parameter block
// (DPB) and the sectors in its disk buffers. When the host changes the image behind DOS's
// back, those copies are stale, and a stale FAT sector that DOS later writes back would undo
// the host's change. The tables are found through the List of Lists (what INT 21h AH=52h
// returns), and the drive's state is marked so that DOS reads the disk again.
#include "machine/machine_dos_trace.h"
#include "machine/machine_impl.h"

namespace pellorn::machine {

namespace {

constexpr uint32_t kScanStart = 0x0500;      // the first byte after the BIOS data area
constexpr uint32_t kConventionalEnd = 0xA0000;
constexpr uint32_t kBufferAreaEnd = 0x110000;  // buffers may sit in the HMA
constexpr uint32_t kListOfListsSpan = 0x4B;    // bytes of the List of Lists read
constexpr uint32_t kCdsPathField = 0x43;       // 67 bytes of path text
constexpr uint16_t kCdsPhysical = 0x4000;
constexpr uint16_t kCdsJoinOrSubst = 0x3000;
constexpr uint32_t kMaxBuffers = 256;

// DOS 4 and later (88-byte CDS entries) and DOS 3 (81-byte entries) differ in the DPB, whose
// FAT size grew from a byte to a word, and in the disk-buffer header.
struct DosLayout {
  uint32_t cds_entry_size;
  uint32_t first_buffer;      // far pointer in the List of Lists
  bool near_buffer_links;     // buffers linked by offsets within the first buffer's segment
  uint32_t buffer_dpb;        // far pointer in the buffer header
  uint32_t dpb_access_flag;   // FFh: not accessed since the media changed, check it again
  uint32_t dpb_free_clusters; // FFFFh: unknown, count again
};
constexpr DosLayout kLayouts[] = {
    {88, 0x47, true, 0x0D, 0x18, 0x1F},
    {81, 0x12, false, 0x0A, 0x17, 0x1E},
};

const DosLayout* LayoutFor(uint32_t entry_size) {
  for (const DosLayout& l : kLayouts) {
    if (l.cds_entry_size == entry_size) return &l;
  }
  return nullptr;
}

uint32_t FarAddress(const core::PhysicalMemory& m, uint32_t pointer) {
  return (uint32_t{ReadPhysWord(m, pointer + 2)} << 4) + ReadPhysWord(m, pointer);
}

bool InConventional(uint32_t a) { return a >= 0x100 && a < kConventionalEnd; }

bool LooksLikeCdsEntry(const core::PhysicalMemory& m, uint32_t e, uint32_t k) {
  if (uint64_t{e} + kCdsPathField + 2 > m.size_) return false;  // the path and the flags word
  const uint8_t letter = RawRead8(m, e);
  const bool other_drive = (ReadPhysWord(m, e + kCdsPathField) & kCdsJoinOrSubst) != 0;
  if (letter != 'A' + k && !(other_drive && letter >= 'A' && letter <= 'Z')) return false;
  if (RawRead8(m, e + 1) != ':' || RawRead8(m, e + 2) != '\\') return false;
  for (uint32_t i = 3; i < kCdsPathField; ++i) {
    if (RawRead8(m, e + i) == 0) return true;
  }
  return false;
}

// The CDS array that the List of Lists at L describes, when L passes every test.
bool ListOfListsAt(const core::PhysicalMemory& m, uint32_t L, DosCdsCache& out) {
  static constexpr uint8_t kNulName[8] = {'N', 'U', 'L', ' ', ' ', ' ', ' ', ' '};
  if (ReadPhysWord(m, L + 0x10) != 0x0200) return false;
  for (uint32_t i = 0; i < 8; ++i) {
    if (RawRead8(m, L + 0x2C + i) != kNulName[i]) return false;
  }
  const uint8_t block_devices = RawRead8(m, L + 0x20);
  const uint8_t drives = RawRead8(m, L + 0x21);
  if (block_devices < 1 || block_devices > 26 || drives < 1 || drives > 26) return false;
  const uint32_t cds = FarAddress(m, L + 0x16);
  if (!InConventional(FarAddress(m, L + 0x12)) || !InConventional(cds)) return false;
  for (const DosLayout& l : kLayouts) {
    if (LooksLikeDosCdsArray(m, cds, l.cds_entry_size, drives)) {
      out = {true, cds, l.cds_entry_size, drives, L};
      return true;
    }
  }
  return false;
}

}  // namespace

bool LooksLikeDosCdsArray(const core::PhysicalMemory& m, uint32_t base, uint32_t entry_size, uint8_t count) {
  if (count < 1 || count > 26 || uint64_t{base} + uint64_t{count} * entry_size > kConventionalEnd) return false;
  for (uint32_t k = 0; k < count; ++k) {
    if (!LooksLikeCdsEntry(m, base + k * entry_size, k)) return false;
  }
  return true;
}

bool DiscoverAndCacheDosSysinitVar(const core::PhysicalMemory& m, DosCdsCache& cache) {
  for (uint32_t L = kScanStart; L + kListOfListsSpan <= kConventionalEnd; ++L) {
    if (ListOfListsAt(m, L, cache)) return true;
  }
  cache = DosCdsCache{};
  return false;
}

bool InvalidateCachedDosDriveCds(core::PhysicalMemory& m, DosCdsCache& cache, uint8_t d) {
  // Everything is checked before the first byte is written: the List of Lists must still
  // describe the cached array, the entry must be the drive's own physical one, and the buffer
  // chain must be reachable, for marking the drive while leaving its buffers would let DOS
  // write stale sectors back.
  DosCdsCache now;
  if (!cache.valid || d >= cache.drive_count || !ListOfListsAt(m, cache.list_of_lists, now) ||
      now.cds_base != cache.cds_base || now.entry_size != cache.entry_size || now.drive_count != cache.drive_count)
    return false;
  const DosLayout& layout = *LayoutFor(cache.entry_size);
  const uint32_t e = cache.cds_base + d * cache.entry_size;
  if (RawRead8(m, e) != 'A' + d || (ReadPhysWord(m, e + kCdsPathField) & kCdsPhysical) == 0) return false;
  const uint32_t L = cache.list_of_lists;
  const uint32_t b0 = FarAddress(m, L + layout.first_buffer);
  if (ReadPhysWord(m, L + layout.first_buffer + 2) == 0 || b0 < 0x100 || b0 >= kBufferAreaEnd) return false;

  // The entry: start cluster of the current directory FFFFh (never accessed), redirector word.
  for (uint32_t i = 0x49; i <= 0x4C; ++i) RawWrite8(m, e + i, 0xFF);
  // The DPB, only when it is the drive's own: DOS checks the media again and rebuilds it
  // (dropping the drive's buffers itself), and counts the free space again.
  const uint32_t dpb = FarAddress(m, e + 0x45);
  if (InConventional(dpb) && dpb + layout.dpb_free_clusters + 2 <= kConventionalEnd && RawRead8(m, dpb) == d) {
    RawWrite8(m, dpb + layout.dpb_access_flag, 0xFF);
    RawWrite16(m, dpb + layout.dpb_free_clusters, 0xFFFF);
  }
  // Every buffer of the drive is freed, dirty or not: its sector belongs to the disk as it was.
  const uint32_t link_segment_base = uint32_t{ReadPhysWord(m, L + layout.first_buffer + 2)} << 4;
  uint32_t b = b0;
  for (uint32_t n = 0; n < kMaxBuffers; ++n) {
    if (RawRead8(m, b + 4) == d || (InConventional(dpb) && FarAddress(m, b + layout.buffer_dpb) == dpb)) {
      RawWrite8(m, b + 4, 0xFF);
      RawWrite8(m, b + 5, 0x20);
    }
    const uint32_t next = layout.near_buffer_links ? link_segment_base + ReadPhysWord(m, b) : FarAddress(m, b);
    if (next == b0 || next < 0x100 || next >= kBufferAreaEnd) break;
    b = next;
  }
  return true;
}

void RefreshDosDriveState(core::PhysicalMemory& memory, DosCdsCache& cache, uint8_t drive) {
  if (cache.valid && InvalidateCachedDosDriveCds(memory, cache, drive)) return;
  if (DiscoverAndCacheDosSysinitVar(memory, cache)) InvalidateCachedDosDriveCds(memory, cache, drive);
}

void RefreshDosDriveStateForInt13(core::PhysicalMemory& memory, DosCdsCache& cache, uint8_t drive) {
  RefreshDosDriveState(memory, cache, drive);
}

void RollbackHardDiskAfterFlushFailureForInt13(core::PhysicalMemory& memory, DosCdsCache& cache,
                                               devices::HardDiskDevice& disk, uint8_t disk_index) {
  if (disk_index == 1 && disk.IsPresent()) RefreshDosDriveState(memory, cache, 3);
}

}  // namespace pellorn::machine
