#include "tools/simulator/unit_model.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "presentation/status_catalogue.h"

namespace morla_tools {
namespace {

// The whole 16-bit address space, so that any write the address check lets through fits, and a
// garbled echo (one register more) never falls off the end.
constexpr int kMappedRegisters = 65536;

// The register a catalogue publishes under `name`; the names below are the catalogues' own, so
// a missing one is a fault of this program.
int Named(const char* name) {
  const NamedRegister* row = FindNamedRegister(name);
  if (row == nullptr) {
    std::fprintf(stderr, "simulated unit: no register is named %s\n", name);
    std::abort();
  }
  return row->reg;
}

// The word a state's text stands for, e.g. "开机" of the supervision on/off register.
uint16_t WordOf(const morla::TextSet& set, const char* text) {
  for (int i = 0; i < set.count; ++i) {
    if (std::strcmp(set.texts[i].text, text) == 0) return set.texts[i].raw;
  }
  std::abort();
}

// The registers the model reads and moves.
struct ModelRegisters {
  int return_air = Named("1#回风温度");
  int other_return_air[2] = {Named("2#回风温度"), Named("3#回风温度")};
  int supply_air[3] = {Named("1#出风温度"), Named("2#出风温度"), Named("3#出风温度")};
  int humidity = Named("1#回风湿度");
  int other_humidity[2] = {Named("2#回风湿度"), Named("3#回风湿度")};
  int set_point = Named("温度设定点");
  int sensitivity = Named("温度灵敏度");
  int humidification = Named("加湿设定点");
  int humidification_band = Named("加湿灵敏度");
  int dehumidification = Named("除湿设定点");
  int dehumidification_band = Named("除湿灵敏度");
  int system_on = Named("系统开关机状态");
  int cooling = Named("制冷");
  int humidifying = Named("加湿");
  int dehumidifying = Named("除湿");
  int compressors[2] = {Named("1#压缩机"), Named("2#压缩机")};
  int supervision = Named("监控开关机");
  uint16_t start = WordOf(morla::kSupervisionOnOff, "开机");
  uint16_t stop = WordOf(morla::kSupervisionOnOff, "关机");
};

const ModelRegisters& Model() {
  static const ModelRegisters registers;
  return registers;
}

// How the room behaves, in tenths of a degree and of a percent per poll round.
constexpr int kAmbientTemperature = 320;  // where a room without cooling settles
constexpr int kAmbientHumidity = 600;
constexpr int kCoolingPull = 2;     // return air falls this much while cooling
constexpr int kWarming = 1;         // and rises this much while not
constexpr int kStoppedWarming = 2;  // toward the ambient while the unit is stopped
constexpr int kHumidifyingPush = 3;
constexpr int kHumidityDrift = 1;       // down while cooling dries the air, up otherwise
constexpr int kSupplyDropCooling = 63;  // supply air below return air while cooling
constexpr int kSupplyDropFan = 10;      // and with only the fan running

int Toward(int value, int target, int step) {
  return value < target ? std::min(value + step, target) : std::max(value - step, target);
}

}  // namespace

UnitModel::UnitModel(const RegisterValues& values, std::FILE* log) : log_(log) {
  mapping_ = modbus_mapping_new_start_address(0, 0, 0, 0, 0, kMappedRegisters, 0, 0);
  if (mapping_ != nullptr) {
    for (const auto& [reg, value] : values) mapping_->tab_registers[reg] = value;
  }
}

UnitModel::~UnitModel() {
  if (mapping_ != nullptr) modbus_mapping_free(mapping_);
}

void LogLine(std::FILE* log, const char* format, va_list args) {
  if (log == nullptr) return;
  std::vfprintf(log, format, args);
  std::fputc('\n', log);
  std::fflush(log);
}

void UnitModel::Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogLine(log_, format, args);
  va_end(args);
}

void UnitModel::SetRegister(int reg, uint16_t value) {
  if (mapping_ != nullptr && reg >= 0 && reg < kMappedRegisters)
    mapping_->tab_registers[reg] = value;
}

bool UnitModel::StepsModel(int first, int count) {
  return first <= Model().return_air && Model().return_air < first + count;
}

int UnitModel::SupervisionRegister() { return Model().supervision; }

uint16_t UnitModel::Register(int reg) const {
  return mapping_ != nullptr && reg >= 0 && reg < kMappedRegisters ? mapping_->tab_registers[reg]
                                                                   : 0;
}

// A stop clears the running states and keeps them, so that the next start brings back the unit
// as it was; a unit that was stopped from the start comes back as the built-in running unit.
void UnitModel::SupervisionCommand(uint16_t value) {
  if (mapping_ == nullptr) return;
  const ModelRegisters& m = Model();
  uint16_t* words = mapping_->tab_registers;
  const std::vector<int>& states = RunningStateRegisters();
  const bool running = words[m.system_on] != 0;
  if (value == m.stop && running) {
    stopped_states_.clear();
    for (int reg : states) {
      stopped_states_.push_back(words[reg]);
      words[reg] = 0;
    }
    Log("  -> unit stopped");
  } else if (value == m.start && !running) {
    const RegisterValues profile = BuiltInProfile();
    for (std::size_t i = 0; i < states.size(); ++i) {
      const auto in_profile = profile.find(states[i]);
      words[states[i]] = !stopped_states_.empty()      ? stopped_states_[i]
                         : in_profile != profile.end() ? in_profile->second
                                                       : 0;
    }
    words[m.system_on] = WordOf(morla::kOnOff, "开启");
    stopped_states_.clear();
    Log("  -> unit started");
  }
}

namespace {

// Cooling under its hysteresis, from the set point plus the sensitivity down to the set point
// minus it; the compressors follow. Returns the return air's next temperature.
int StepCooling(uint16_t* words, const ModelRegisters& m, int temperature) {
  const int set_point = static_cast<int16_t>(words[m.set_point]);
  const int band = std::max<int>(1, words[m.sensitivity]);
  bool cooling = words[m.cooling] != 0;
  if (temperature >= set_point + band) cooling = true;
  if (temperature <= set_point - band) cooling = false;
  words[m.cooling] = cooling ? 1 : 0;
  for (int reg : m.compressors) words[reg] = cooling ? 1 : 0;
  return cooling ? temperature - kCoolingPull : temperature + kWarming;
}

// Humidifying and dehumidifying under their hysteresis around their set points; cooling dries
// the air when neither runs. Returns the next humidity.
int StepHumidity(uint16_t* words, const ModelRegisters& m, int humidity) {
  const int low = words[m.humidification] - std::max<int>(1, words[m.humidification_band]);
  const int high = words[m.humidification] + std::max<int>(1, words[m.humidification_band]);
  const int dry = words[m.dehumidification] + std::max<int>(1, words[m.dehumidification_band]);
  const int dried = words[m.dehumidification] - std::max<int>(1, words[m.dehumidification_band]);
  bool humidifying = words[m.humidifying] != 0;
  bool dehumidifying = words[m.dehumidifying] != 0;
  if (humidity <= low) humidifying = true;
  if (humidity >= high) humidifying = false;
  if (humidity >= dry) dehumidifying = true;
  if (humidity <= dried) dehumidifying = false;
  if (humidifying) dehumidifying = false;
  words[m.humidifying] = humidifying ? 1 : 0;
  words[m.dehumidifying] = dehumidifying ? 1 : 0;
  return humidifying             ? humidity + kHumidifyingPush
         : dehumidifying         ? humidity - kHumidifyingPush
         : words[m.cooling] != 0 ? humidity - kHumidityDrift
                                 : humidity + kHumidityDrift;
}

// The new return-air temperature and humidity into their registers; the other sensors keep
// their offsets from the first, and the supply air follows the return air less the coil's drop.
void SpreadStep(uint16_t* words, const ModelRegisters& m, bool running, int temperature,
                int humidity, int new_temperature, int new_humidity) {
  words[m.return_air] = static_cast<uint16_t>(new_temperature);
  for (int reg : m.other_return_air) {
    words[reg] =
        static_cast<uint16_t>(std::clamp(words[reg] + new_temperature - temperature, 0, 65535));
  }
  words[m.humidity] = static_cast<uint16_t>(new_humidity);
  for (int reg : m.other_humidity) {
    words[reg] = static_cast<uint16_t>(std::clamp(words[reg] + new_humidity - humidity, 0, 1000));
  }
  const int drop = !running ? 0 : words[m.cooling] != 0 ? kSupplyDropCooling : kSupplyDropFan;
  const int supply_shift = std::max(0, new_temperature - drop) - words[m.supply_air[0]];
  for (int reg : m.supply_air) {
    words[reg] = static_cast<uint16_t>(std::clamp(words[reg] + supply_shift, 0, 65535));
  }
}

}  // namespace

// A unit under hysteresis control: cooling runs from the set point plus its sensitivity down to
// the set point minus it, humidifying and dehumidifying likewise around their set points; a
// stopped unit lets the room drift to the ambient. Written set points take effect at the next
// step.
void UnitModel::StepModel() {
  if (mapping_ == nullptr) return;
  const ModelRegisters& m = Model();
  uint16_t* words = mapping_->tab_registers;
  const int temperature = words[m.return_air];
  const int humidity = words[m.humidity];
  const bool running = words[m.system_on] != 0;
  int new_temperature = temperature;
  int new_humidity = humidity;
  if (running) {
    new_temperature = StepCooling(words, m, temperature);
    new_humidity = StepHumidity(words, m, humidity);
  } else {
    new_temperature = Toward(temperature, kAmbientTemperature, kStoppedWarming);
    new_humidity = Toward(humidity, kAmbientHumidity, kHumidityDrift);
  }
  new_temperature = std::clamp(new_temperature, 0, 65535);
  new_humidity = std::clamp(new_humidity, 0, 1000);
  SpreadStep(words, m, running, temperature, humidity, new_temperature, new_humidity);
  Log("  -> model: return air %d, humidity %d, cooling %d", new_temperature, new_humidity,
      words[m.cooling]);
}

}  // namespace morla_tools
