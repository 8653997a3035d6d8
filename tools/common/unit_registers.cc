#include "tools/common/unit_registers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "common/morla_data.h"
#include "presentation/alarm_catalogue.h"
#include "presentation/analog_catalogue.h"
#include "presentation/status_catalogue.h"
#include "tools/common/bounded_file.h"
#include "tools/common/cli_support.h"
#include "tools/common/record_values.h"

namespace morla_tools {
namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

struct ProfileValue {
  int reg;
  uint16_t value;
};

// Registers of a unit cooling a room at 24.5 °C and 45 % relative humidity. Scaled registers
// hold tenths (24.5 °C is 245); everything not listed reads 0.
// clang-format off
constexpr ProfileValue kProfile[] = {
    // reg    value     what
    {1,       105},   // software version
    {256,     245},   // return-air temperature 1, 24.5 °C
    {257,     247},   // return-air temperature 2
    {258,     243},   // return-air temperature 3
    {261,     182},   // supply-air temperature 1, 18.2 °C
    {262,     184},   // supply-air temperature 2
    {263,     181},   // supply-air temperature 3
    {264,     312},   // outdoor temperature 1, 31.2 °C
    {269,     452},   // return-air humidity 1, 45.2 %
    {270,     581},   // supply-air humidity 1
    {271,     448},   // return-air humidity 3
    {276,     38},    // filter differential pressure
    {279,     0},     // humidifier current
    {280,     382},   // measured voltage
    {283,     1850},  // condensing pressure 1
    {284,     1820},  // condensing pressure 2
    {285,     520},   // low-side pressure 1
    {286,     515},   // low-side pressure 2
    {287,     452},   // condensing temperature 1
    {288,     447},   // condensing temperature 2
    {289,     106},   // suction temperature 1
    {290,     109},   // suction temperature 2
    {291,     783},   // discharge temperature 1
    {292,     771},   // discharge temperature 2
    {293,     152},   // pump outlet temperature 1
    {295,     12},    // cold/hot aisle differential pressure
    {298,     236},   // extension temperature sensor 1
    {299,     241},   // extension temperature sensor 2
    {316,     462},   // extension humidity sensor 1
    {317,     455},   // extension humidity sensor 2
    {334,     579},   // supply-air humidity 2
    {336,     450},   // return-air humidity 2
    {349,     126},   // inverter power 1
    {350,     119},   // inverter power 2
    {356,     309},   // outdoor temperature 2
    {357,     149},   // pump outlet temperature 2
    {358,     12},    // unit power
    {359,     3},     // unit total energy, high word
    {360,     4521},  // unit total energy, low word
    {362,     152},   // pump inlet pressure 1
    {363,     149},   // pump inlet pressure 2
    {364,     321},   // pump outlet pressure 1
    {365,     316},   // pump outlet pressure 2
    {40977,   2110},  // high-side pressure 1
    {40978,   2085},  // high-side pressure 2
    {41168,   305},   // spray module outdoor temperature
    {512,     1},     // indoor fan on
    {513,     1},     // compressor 1 on
    {514,     1},     // compressor 2 on
    {519,     1},     // outdoor fan 1 on
    {520,     1},     // outdoor fan 2 on
    {532,     1},     // system switched on
    {536,     850},   // fan speed, 85.0 %
    {537,     1},     // cooling on
    {542,     720},   // outdoor fan speed 1
    {543,     715},   // outdoor fan speed 2
    {544,     45},    // inverter running frequency 1
    {545,     44},    // inverter running frequency 2
    {546,     2700},  // inverter running speed 1
    {547,     2640},  // inverter running speed 2
    {548,     1},     // supply-air damper open
    {549,     1},     // return-air damper open
    {768,     240},   // temperature set point, 24.0 °C
    {769,     10},    // temperature sensitivity
    {770,     550},   // dehumidification set point
    {771,     50},    // dehumidification sensitivity
    {772,     320},   // return-air high-temperature alarm point
    {773,     150},   // return-air low-temperature alarm point
    {774,     800},   // return-air high-humidity alarm point
    {775,     200},   // return-air low-humidity alarm point
    {776,     200},   // differential-pressure set point
    {777,     20},    // differential-pressure sensitivity
    {782,     250},   // supply-air high-temperature alarm point
    {783,     100},   // supply-air low-temperature alarm point
    {784,     900},   // supply-air high-humidity alarm point
    {785,     150},   // supply-air low-humidity alarm point
    {786,     450},   // humidification set point, 45.0 %
    {787,     50},    // humidification sensitivity
    {788,     180},   // heating set point
    {789,     10},    // heating sensitivity
    {790,     240},   // return-air temperature set point
    {791,     180},   // supply-air temperature set point
    {802,     24},    // group-control rotation time
    {1024,    21},    // switched on by the supervision system
    {1303,    1},     // filter clogged alarm
    {1792,    12450}, // indoor fan run time
    {1796,    310},   // humidifier run time
    {1800,    12460}, // unit run time
    {1801,    11020}, // cooling run time
    {1805,    9870},  // outdoor fan 1 run time
    {1806,    9815},  // outdoor fan 2 run time
    {2560,    1},     // supply S1 closed
    {2561,    0},     // supply S2 open
    {2572,    0},     // main supply S1
};
// clang-format on

// The physical unit of a named numeric value, by what its name says it measures; the first row
// whose fragment the name holds gives it. Names that match no row (pressures, the energy words,
// versions, modes) are shown without one.
struct UnitOfName {
  const char* fragment;
  const char* unit;
};
// clang-format off
constexpr UnitOfName kUnitsOfNames[] = {
    // fragment          unit
    {"运行时间",         "h"},
    {"电流",             "A"},
    {"电压",             "V"},
    {"功率",             "kW"},
    {"频率",             "Hz"},
    {"变频器运行转速",   "rpm"},
    {"转速",             "%"},
    {"温",               "°C"},   // temperatures, their set points, sensitivities, alarm points
    {"加热",             "°C"},   // the heating set point and sensitivity
    {"湿",               "%RH"},  // humidities, (de)humidification set points, alarm points
};
// clang-format on

constexpr bool ProfileInsideBlocks() {
  for (const ProfileValue& p : kProfile) {
    bool inside = false;
    for (const morla::RegisterBlock& b : morla::kRegisterBlocks) {
      if (p.reg >= b.first && p.reg < b.first + b.count) inside = true;
    }
    if (!inside) return false;
  }
  return true;
}
static_assert(ProfileInsideBlocks(), "the profile sets only served registers");

std::string Trim(const std::string& text) {
  const std::size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return std::string();
  const std::size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// Signal names hold '#' ("1#回风温度"), so only a '#' that starts the line or follows a blank
// starts a comment.
std::string WithoutComment(const std::string& line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      return line.substr(0, i);
    }
  }
  return line;
}

bool IsDecimal(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Decimal places a divisor gives a value: 10 -> 1, 100 -> 2, 1000 -> 3.
int Decimals(int divisor) {
  int places = 0;
  for (int d = divisor; d >= 10; d /= 10) ++places;
  return places;
}

int Scale(int divisor) { return divisor == 0 ? 1 : divisor; }

// A word as the document shows it at `divisor`, e.g. 245 at 10 as "24.5".
std::string ScaledText(long word, int divisor) {
  const int places = Decimals(divisor);
  if (places == 0) return std::to_string(word);
  const long scale = Scale(divisor);
  const std::string part = std::to_string(std::labs(word) % scale);
  return (word < 0 ? "-" : "") + std::to_string(std::labs(word) / scale) + "." +
         std::string(static_cast<std::size_t>(places) - part.size(), '0') + part;
}

// "24.5", "-5", "0.25" in the unit of `row` -> the register word. Exact: a value finer than the
// register's resolution is refused rather than rounded.
bool EngineeringWord(const NamedRegister& row, const std::string& text, uint16_t* word,
                     std::string* reason) {
  const int places = Decimals(row.divisor);
  const bool negative = !text.empty() && text[0] == '-';
  const std::string digits = negative ? text.substr(1) : text;
  const std::size_t point = digits.find('.');
  const std::string whole = digits.substr(0, point);
  const std::string part = point == std::string::npos ? "" : digits.substr(point + 1);
  const std::string resolution =
      places == 0 ? "whole numbers"
                  : "at most " + std::to_string(places) + " decimal" + (places > 1 ? "s" : "");
  if (!IsDecimal(whole) || (point != std::string::npos && !IsDecimal(part))) {
    *reason = std::string(row.name) + " takes a number (" + resolution + "), got " + Quoted(text);
    return false;
  }
  if (static_cast<int>(part.size()) > places) {
    *reason = std::string(row.name) + " takes " + resolution + ", got " + Quoted(text);
    return false;
  }
  const long lowest = -32768;
  const long highest = 65535;
  int64_t units = 0;
  int64_t fraction = 0;
  const bool fits =
      ParseInt(whole, 0, highest, &units) && (part.empty() || ParseInt(part, 0, 999, &fraction));
  long value = 0;
  if (fits) {
    for (std::size_t i = part.size(); i < static_cast<std::size_t>(places); ++i) fraction *= 10;
    value = static_cast<long>(units * Scale(row.divisor) + fraction);
    if (negative) value = -value;
  }
  if (!fits || value < lowest || value > highest) {
    *reason = std::string(row.name) + " " + Quoted(text) + " does not fit its register (" +
              ScaledText(lowest, row.divisor) + " to " + ScaledText(highest, row.divisor) + ")";
    return false;
  }
  // The unit holds a negative value as its 16-bit two's complement, as a set point write does.
  *word = static_cast<uint16_t>(value < 0 ? value + 65536 : value);
  return true;
}

// The word for `text` given to the named register `row`.
bool NamedWord(const NamedRegister& row, const std::string& text, uint16_t* word,
               std::string* reason) {
  if (row.texts == nullptr && !row.alarm) return EngineeringWord(row, text, word, reason);
  int64_t raw = 0;
  if (IsDecimal(text) && ParseInt(text, 0, 65535, &raw)) {
    *word = static_cast<uint16_t>(raw);
    return true;
  }
  std::string choices;
  if (row.texts != nullptr) {
    for (int i = 0; i < row.texts->count; ++i) {
      if (text == row.texts->texts[i].text) {
        *word = row.texts->texts[i].raw;
        return true;
      }
      choices += std::string(row.texts->texts[i].text) + (i + 1 < row.texts->count ? ", " : " or ");
    }
  }
  *reason = std::string(row.name) + " takes " + choices + "a word 0..65535" +
            (row.alarm ? " (0 normal, else active)" : "") + ", got " + Quoted(text);
  return false;
}

// The register and word of one "KEY=VALUE" line.
bool ParseLine(const std::string& key, const std::string& value_text, int* reg, uint16_t* word,
               std::string* reason) {
  if (IsDecimal(key)) {
    int64_t address = 0;
    if (!ParseInt(key, 0, 65535, &address) || !IsServedRegister(static_cast<int>(address))) {
      *reason = "register " + Shortened(key) + " is not in any register block";
      return false;
    }
    int64_t raw = 0;
    if (!IsDecimal(value_text)) {
      *reason = "value " + Quoted(value_text) + " is not a decimal number";
      return false;
    }
    if (!ParseInt(value_text, 0, 65535, &raw)) {
      *reason = "value " + Shortened(value_text) + " is outside 0..65535";
      return false;
    }
    *reg = static_cast<int>(address);
    *word = static_cast<uint16_t>(raw);
    return true;
  }
  const NamedRegister* row = FindNamedRegister(key);
  if (row == nullptr) {
    *reason = Quoted(key) +
              " is neither a register number nor a signal name (see morla-sim --list-registers)";
    return false;
  }
  *reg = row->reg;
  return NamedWord(*row, value_text, word, reason);
}

const char* UnitOf(const NamedRegister& row) {
  if (row.alarm || row.texts != nullptr) return "-";
  const char* unit = NumericUnitOf(row.name);
  return unit != nullptr ? unit : "-";
}

// Characters of a UTF-8 text.
std::size_t Characters(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

std::string RegisterAndName(int reg) {
  for (const NamedRegister& row : NamedRegisters()) {
    if (row.reg == reg) return std::to_string(reg) + " (" + row.name + ")";
  }
  return std::to_string(reg);
}

}  // namespace

bool IsServedRegister(int reg) {
  for (const morla::RegisterBlock& b : morla::kRegisterBlocks) {
    if (reg >= b.first && reg < b.first + b.count) return true;
  }
  return false;
}

bool IsServedRange(int first, int count) {
  if (count < 1) return false;
  for (int reg = first; reg < first + count; ++reg) {
    if (!IsServedRegister(reg)) return false;
  }
  return true;
}

const std::vector<NamedRegister>& NamedRegisters() {
  static const std::vector<NamedRegister> rows = [] {
    // The record's signals, which the module's catalogues lay out once (record_values.h).
    std::vector<NamedRegister> all;
    for (const RecordSignal& s : RecordSignals()) {
      all.push_back({s.name, s.reg, s.divisor, s.texts, s.kind == ValueKind::kAlarm});
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const NamedRegister& a, const NamedRegister& b) { return a.reg < b.reg; });
    return all;
  }();
  return rows;
}

const NamedRegister* FindNamedRegister(std::string_view name) {
  for (const NamedRegister& row : NamedRegisters()) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

bool ReadRegisterFile(const std::string& path, RegisterValues* values, std::string* error) {
  std::string text;
  std::string reason;
  if (ReadBounded(path, FileKind::kPlain, kMostLineFileBytes, &text, &reason) !=
      ReadRefusal::kNone) {
    *error = path + ": cannot read the register file: " + reason;
    return false;
  }
  std::istringstream in(text);
  RegisterValues read = *values;
  std::map<int, int> set_on;  // register -> the line that set it
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // Editors on some systems start a UTF-8 file with a byte-order mark; it is no part of the
    // first name.
    if (number == 1 && line.rfind(kByteOrderMark, 0) == 0) line.erase(0, sizeof kByteOrderMark - 1);
    const std::string where = path + ":" + std::to_string(number) + ": ";
    const std::string text = Trim(WithoutComment(line));
    if (text.empty()) continue;
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) {
      *error = where + "expected register=value or NAME=value, got " + Quoted(text);
      return false;
    }
    int reg = 0;
    uint16_t word = 0;
    std::string reason;
    if (!ParseLine(Trim(text.substr(0, equals)), Trim(text.substr(equals + 1)), &reg, &word,
                   &reason)) {
      *error = where + reason;
      return false;
    }
    const auto [earlier, first_time] = set_on.emplace(reg, number);
    if (!first_time) {
      *error = where + "register " + RegisterAndName(reg) + " is already set on line " +
               std::to_string(earlier->second);
      return false;
    }
    read[reg] = word;
  }
  if (in.bad()) {
    *error = path + ": read error";
    return false;
  }
  *values = std::move(read);
  return true;
}

RegisterValues BuiltInProfile() {
  RegisterValues values;
  for (const ProfileValue& p : kProfile) values[p.reg] = p.value;
  return values;
}

const std::vector<int>& RunningStateRegisters() {
  // The switch states and the speeds and frequencies of the switch block.
  static const std::vector<int> registers = [] {
    const int block = morla::kStatusTexts[0].block;
    std::vector<int> regs;
    for (const morla::EnumRow& r : morla::kStatusTexts) {
      if (r.block == block && r.texts == &morla::kOnOff) regs.push_back(r.reg);
    }
    for (const morla::NumericRow& r : morla::kAnalogSignals) {
      if (r.block == block) regs.push_back(r.reg);
    }
    std::sort(regs.begin(), regs.end());
    return regs;
  }();
  return registers;
}

std::string RegisterListing() {
  std::string text =
      "Register blocks (holding registers, function 03; a read is answered when every register\n"
      "it covers lies in a block; addresses are 0-based, so give mbpoll -0):\n"
      "  first   count  last\n";
  char line[160];
  for (const morla::RegisterBlock& b : morla::kRegisterBlocks) {
    std::snprintf(line, sizeof line, "  %-7d %-6d %d\n", b.first, b.count, b.first + b.count - 1);
    text += line;
  }
  text +=
      "\nNamed registers (a register file takes NAME=value, the value in the unit shown, i.e. the\n"
      "word times the scale; or register=word):\n"
      "  register  scale  unit  name\n";
  for (const NamedRegister& row : NamedRegisters()) {
    std::string scale = row.divisor == 0 ? "1" : ScaledText(1, row.divisor);
    std::string unit = UnitOf(row);
    // Padded by characters, not bytes: "°C" is two of them.
    for (std::size_t shown = Characters(unit); shown < 6; ++shown) unit += ' ';
    std::string name = row.name;
    if (row.alarm) name += "  (alarm: 0 normal, else active)";
    if (row.texts != nullptr) {
      name += "  (";
      for (int i = 0; i < row.texts->count; ++i) {
        if (i > 0) name += ", ";
        name += std::to_string(row.texts->texts[i].raw) + " " + row.texts->texts[i].text;
      }
      name += ")";
    }
    std::snprintf(line, sizeof line, "  %-9d %-6s %s%s\n", row.reg, scale.c_str(), unit.c_str(),
                  name.c_str());
    text += line;
  }
  return text;
}

const char* NumericUnitOf(std::string_view name) {
  for (const UnitOfName& u : kUnitsOfNames) {
    if (name.find(u.fragment) != std::string_view::npos) return u.unit;
  }
  return nullptr;
}

}  // namespace morla_tools
