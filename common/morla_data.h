// The register image: everything one poll round reads from the unit, with the data id and the
// local time of the round.
//
// MORLA_Data_t is a file format: the host stores it in the device history and hands saved copies
// back through LoadFromCache, so its layout is fixed to the byte and must never change. Packed,
// little-endian (the byte order of the controller that stores it).
#ifndef COMMON_MORLA_DATA_H_
#define COMMON_MORLA_DATA_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/smd_device.h"
#include "plugin/contract.h"

namespace morla {

constexpr int kRegisterCount = 510;  // holding registers read per round, in kRegisterBlocks
constexpr unsigned kDataTypeCode = kRecordCode;  // accompanies every record handed to the host

}  // namespace morla

struct __attribute__((packed)) MORLA_Data_t {
  uint32_t data_id;                           // offset 0
  uint16_t registers[morla::kRegisterCount];  // offset 4, the 15 blocks back to back
  ttime time;                                 // offset 1024, local time of the round
};

namespace morla {

constexpr std::size_t kRecordSize = 4 + 2 * kRegisterCount + 7;
static_assert(sizeof(MORLA_Data_t) == kRecordSize, "the register image is a 1031-byte record");
static_assert(kRecordSize == kRecordBytes, "stored records are 1031 bytes, as hosts know them");
static_assert(offsetof(MORLA_Data_t, time) == kRecordDataIdBytes + kRecordRegisterBytes &&
                  sizeof(ttime) == kRecordTimeBytes,
              "the record's fields are the contract's");
static_assert(offsetof(MORLA_Data_t, registers) == 4 && offsetof(MORLA_Data_t, time) == 1024,
              "field offsets are fixed by the record format");

// One contiguous run of holding registers, as the unit answers one read. The blocks follow each
// other without gaps in the record.
struct RegisterBlock {
  int first;   // Modbus address of the first register
  int count;   // registers in the block
  int offset;  // record offset of the first register
};

// The unit's register map as the poll round reads it. Registers 287 to 295 are read twice: once
// at the end of block 283 (the first copy) and once at the start of block 287 (the second copy).
// clang-format off
constexpr RegisterBlock kRegisterBlocks[] = {
    // first   count  offset
    {1,        1,     4},
    {256,      25,    6},
    {283,      13,    56},
    {40977,    2,     82},
    {287,      79,    86},
    {41168,    2,     244},
    {512,      54,    248},
    {768,      35,    356},
    {1024,     1,     426},
    {1280,     112,   428},
    {1406,     124,   652},
    {1530,     38,    900},
    {1792,     21,    976},
    {2560,     2,     1018},
    {2572,     1,     1022},
};
// clang-format on
constexpr int kBlockCount = sizeof(kRegisterBlocks) / sizeof(kRegisterBlocks[0]);

constexpr bool BlocksAreContiguous() {
  int offset = 4;
  int registers = 0;
  for (int i = 0; i < kBlockCount; ++i) {
    const RegisterBlock& b = kRegisterBlocks[i];
    if (b.offset != offset) return false;
    offset += 2 * b.count;
    registers += b.count;
  }
  return offset == static_cast<int>(offsetof(MORLA_Data_t, time)) && registers == kRegisterCount;
}
static_assert(BlocksAreContiguous(), "blocks must tile the 510 registers from offset 4 to 1024");

constexpr int LargestBlockCount() {
  int largest = 0;
  for (const RegisterBlock& b : kRegisterBlocks) {
    if (b.count > largest) largest = b.count;
  }
  return largest;
}
// Registers in the largest block: a buffer of this many words holds a copy of any block.
constexpr int kLargestBlockCount = LargestBlockCount();

// The block whose first register is `first`, or nullptr.
constexpr const RegisterBlock* BlockStartingAt(int first) {
  for (const RegisterBlock& b : kRegisterBlocks) {
    if (b.first == first) return &b;
  }
  return nullptr;
}

// Record offset of register `reg` inside the block starting at `block_first`, or -1 when the
// block does not exist or does not hold the register.
constexpr int RecordOffset(int block_first, int reg) {
  const RegisterBlock* b = BlockStartingAt(block_first);
  if (b == nullptr || reg < b->first || reg >= b->first + b->count) return -1;
  return b->offset + 2 * (reg - b->first);
}

// The word of register `reg` as held in the block starting at `block_first`. The caller names
// a block that holds the register (checked at compile time by the catalogues' static_asserts).
inline uint16_t RegisterWord(const MORLA_Data_t& image, int block_first, int reg) {
  uint16_t word;
  std::memcpy(&word,
              reinterpret_cast<const unsigned char*>(&image) + RecordOffset(block_first, reg),
              sizeof word);
  return word;
}

// Copies a whole block out of the image (the record's registers may sit at an odd address).
inline void CopyBlock(const MORLA_Data_t& image, const RegisterBlock& block, uint16_t* words) {
  std::memcpy(words, reinterpret_cast<const unsigned char*>(&image) + block.offset,
              2 * static_cast<std::size_t>(block.count));
}

}  // namespace morla

#endif  // COMMON_MORLA_DATA_H_
