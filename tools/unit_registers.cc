#include "tools/unit_registers.h"

#include <cstdlib>
#include <fstream>

#include "common/morla_data.h"

namespace morla_tools {
namespace {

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

bool IsDecimal(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The value of a decimal text, saturated so that an overlong number still reads as too large.
long DecimalValue(const std::string& text) {
  return text.size() > 9 ? 1000000000L : std::strtol(text.c_str(), nullptr, 10);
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

bool ReadRegisterFile(const std::string& path, RegisterValues* values, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = path + ": cannot read the register file";
    return false;
  }
  RegisterValues read;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string where = path + ":" + std::to_string(number) + ": ";
    const std::string text = Trim(line.substr(0, line.find('#')));
    if (text.empty()) continue;
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) {
      *error = where + "expected register=value, got '" + text + "'";
      return false;
    }
    const std::string reg_text = Trim(text.substr(0, equals));
    const std::string value_text = Trim(text.substr(equals + 1));
    if (!IsDecimal(reg_text)) {
      *error = where + "register '" + reg_text + "' is not a decimal number";
      return false;
    }
    if (!IsDecimal(value_text)) {
      *error = where + "value '" + value_text + "' is not a decimal number";
      return false;
    }
    const long reg = DecimalValue(reg_text);
    const long value = DecimalValue(value_text);
    if (reg > 65535 || !IsServedRegister(static_cast<int>(reg))) {
      *error = where + "register " + reg_text + " is not in any register block";
      return false;
    }
    if (value > 65535) {
      *error = where + "value " + value_text + " is outside 0..65535";
      return false;
    }
    read[static_cast<int>(reg)] = static_cast<uint16_t>(value);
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

}  // namespace morla_tools
