#include "bench/bench_setup.h"

#include <fcntl.h>
#include <json/reader.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "alarms/alarm_catalogue.h"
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

MemoryLink::MemoryLink() {
  for (int reg = 0; reg < 65536; ++reg) registers_[reg] = static_cast<uint16_t>(200 + reg % 300);
  for (const morla::AlarmRow& alarm : morla::kAlarmCatalogue) registers_[alarm.reg] = 0;
  registers_[1354] = 1;  // one active alarm
}

void MemoryLink::Drift() {
  for (int reg = 0; reg < 65536; ++reg)
    registers_[reg] = static_cast<uint16_t>(registers_[reg] + 1);
  for (const morla::AlarmRow& alarm : morla::kAlarmCatalogue) {
    registers_[alarm.reg] = registers_[alarm.reg] == 1 ? 0 : 1;
  }
}

bool MemoryLink::Transact(const ModbusRequest& request, unsigned short* response, std::string*) {
  switch (request.kind) {
    case ModbusRequest::kReadHolding:
      for (int i = 0; i < request.count; ++i) response[i] = registers_[request.address + i];
      break;
    case ModbusRequest::kWriteSingle:
      response[0] = request.values[0];
      break;
    case ModbusRequest::kWriteMultiple:
      response[0] = 16;
      response[1] = static_cast<unsigned short>(request.count);
      break;
  }
  return true;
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

BenchWorkDir::BenchWorkDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "morla-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  WriteFullIni(path_);
  previous_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

BenchWorkDir::~BenchWorkDir() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::unique_ptr<BenchMORLA> MakeDevice(int mode, ModbusLink* link) {
  auto device = std::make_unique<BenchMORLA>();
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

QuietStdout::QuietStdout() {
  std::cout.flush();
  std::fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  close(null);
}

QuietStdout::~QuietStdout() {
  std::cout.flush();
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
}

}  // namespace morla_bench
