// Row types of the signal catalogues and the rule that turns a register word into a number.
#ifndef PRESENTATION_SIGNAL_ROWS_H_
#define PRESENTATION_SIGNAL_ROWS_H_

#include <cstdint>

#include "common/morla_data.h"

namespace morla {

// A numeric signal: one whole register, unsigned, optionally scaled.
struct NumericRow {
  const char* key;  // document member name (UTF-8), the join key of settings and reports
  int block;        // first register of the block whose copy feeds the signal
  int reg;          // Modbus address of the register
  int divisor;      // 0 (none), 10, 100 or 1000
};

// Value as published: an unscaled word exactly; a scaled one divided in single precision and
// widened, so 253 at divisor 10 gives 25.299999237060547, as the unit's own software shows it.
constexpr double ConvertWord(uint16_t raw, int divisor) {
  return divisor == 0 ? static_cast<double>(raw)
                      : static_cast<double>(static_cast<float>(raw) / static_cast<float>(divisor));
}

// One text of an enumerated signal.
struct EnumText {
  uint16_t raw;
  const char* text;
};

// The texts of one enumerated signal's listed values.
struct TextSet {
  const EnumText* texts;
  int count;
};

template <int N>
constexpr TextSet TextSetOf(const EnumText (&texts)[N]) {
  return TextSet{texts, N};
}

// An enumerated signal: one whole register whose listed values have texts.
struct EnumRow {
  const char* key;
  int block;
  int reg;
  const TextSet* texts;
};

// Published for every value a row's set does not list.
inline constexpr const char kInvalidValueText[] = "无效值";

// The text of `raw` in `set`, or kInvalidValueText.
constexpr const char* TextOf(const TextSet& set, uint16_t raw) {
  for (int i = 0; i < set.count; ++i) {
    if (set.texts[i].raw == raw) return set.texts[i].text;
  }
  return kInvalidValueText;
}

// True when every row's register lies inside the block the row names.
template <typename Row, int N>
constexpr bool RowsInsideTheirBlocks(const Row (&rows)[N]) {
  for (const Row& row : rows) {
    if (RecordOffset(row.block, row.reg) < 0) return false;
  }
  return true;
}

}  // namespace morla

#endif  // PRESENTATION_SIGNAL_ROWS_H_
