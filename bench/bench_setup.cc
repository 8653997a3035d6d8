#include "bench/bench_setup.h"

#include <json/reader.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "presentation/alarm_catalogue.h"
#include "presentation/analog_catalogue.h"
#include "presentation/status_catalogue.h"

namespace morla_bench {
namespace {

// Twelve-digit signal IDs, numbered through the numeric signals.
std::string SignalId(int index) {
  char id[16];
  std::snprintf(id, sizeof id, "1408%04d0010", index);
  return id;
}

template <typename Fn>
void ForEachNumericSignal(Fn fn) {
  int index = 0;
  for (const morla::NumericRow& row : morla::kAnalogSignals) fn(row, index++);
  for (const morla::NumericRow& row : morla::kStatusNumbers) fn(row, index++);
}

}  // namespace

BenchUnit::BenchUnit() {
  for (int reg = 0; reg < 65536; ++reg) registers[reg] = static_cast<uint16_t>(200 + reg % 300);
  for (const morla::AlarmRow& alarm : morla::kAlarmCatalogue) registers[alarm.reg] = 0;
  registers[1354] = 1;  // one active alarm
}

void BenchUnit::Drift() {
  for (int reg = 0; reg < 65536; ++reg) registers[reg] = static_cast<uint16_t>(registers[reg] + 1);
  for (const morla::AlarmRow& alarm : morla::kAlarmCatalogue) {
    registers[alarm.reg] = registers[alarm.reg] == 1 ? 0 : 1;
  }
}

void WriteFullIni(const std::string& dir) {
  std::filesystem::create_directories(dir + "/ini");
  std::ofstream ini(dir + "/ini/morla.ini");
  ini << "[AI]\n";
  ForEachNumericSignal([&](const morla::NumericRow& row, int index) {
    ini << row.key << "=" << SignalId(index) << "," << row.key << "\n";
  });
  ini << "[ALARM]\n";
  for (const morla::AlarmRow& alarm : morla::kAlarmCatalogue) {
    ini << alarm.name << "=1508" << (10000000 + alarm.order) << ",2\n";
  }
}

std::string SettingsJson(int mode) {
  Json::Value settings(Json::objectValue);
  settings["appSetting"]["b_mode"] = std::to_string(mode);
  Json::Value& rules = settings["thresholdSetting"];
  rules = Json::Value(Json::objectValue);
  ForEachNumericSignal([&](const morla::NumericRow& row, int index) {
    Json::Value entry(Json::objectValue);
    entry["SignalName"] = row.key;
    entry["ID"] = SignalId(index);
    if (mode == morla::kRuleMode) {
      for (const char* prefix : {"Up", "Up2", "Low", "Low2"}) {
        const bool upper = prefix[0] == 'U';
        entry[std::string(prefix) + "Value"] = upper ? "300" : "10";
        entry[std::string(prefix) + "ReconverValue"] = upper ? "290" : "12";
        entry[std::string(prefix) + "AlarmLevel"] = "2";
      }
    } else {
      entry["NMAlarmID"] = "NM" + SignalId(index);
      entry["SignalNumber"] = std::to_string(index);
    }
    rules["signal" + std::to_string(index)] = entry;
  });
  return settings.toStyledString();
}

std::unique_ptr<ProbedMORLA> MakeDevice(int mode, ModbusLink* link) {
  auto device = std::make_unique<ProbedMORLA>();
  device->data_id_ = 1;
  device->InstallModbusLink(link);
  Json::Value settings;
  std::istringstream text(SettingsJson(mode));
  text >> settings;
  QuietStdout quiet;
  device->InitSetting(settings);
  return device;
}

bool RunRound(SPModbus& device) {
  device.RefreshStatus();
  return device.ServeRequests().kind == SPModbus::Outcome::kEnded;
}

}  // namespace morla_bench
