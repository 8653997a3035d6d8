// morla-host: a bench host that loads morla.so and drives one device per unit over real Modbus,
// against units on one serial line or TCP, or against the simulated unit in the same process.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"
#include "tools/bench_host/cli/host_options.h"
#include "tools/bench_host/cli/input_files.h"
#include "tools/bench_host/link/modbus_link.h"
#include "tools/bench_host/link/trace.h"
#include "tools/bench_host/outputs/fan_out.h"
#include "tools/bench_host/outputs/host_output.h"
#include "tools/bench_host/outputs/metrics_output.h"
#include "tools/bench_host/outputs/module_log.h"
#include "tools/bench_host/outputs/mqtt_output.h"
#include "tools/bench_host/outputs/result_json.h"
#include "tools/bench_host/session/bench_services.h"
#include "tools/bench_host/session/bus_session.h"
#include "tools/bench_host/session/device_session.h"
#include "tools/bench_host/session/host_failure.h"
#include "tools/bench_host/session/stop_signals.h"
#include "tools/common/history_store.h"
#include "tools/common/module_loader.h"
#include "tools/common/unit_registers.h"
#include "tools/simulator/embedded_unit.h"
#include "tools/simulator/simulated_unit.h"

namespace {

using morla_tools::Fail;
using morla_tools::Failure;
using morla_tools::kExitFailure;
using morla_tools::kExitUsage;
using morla_tools::Refuse;

// The kind of link of the run, once its options are read, for the JSON line of a failure.
std::string g_link_kind;

morla_tools::ModuleLog::Kind ModuleLogKind(const morla_tools::HostOptions& options) {
  if (options.module_log == "-") return morla_tools::ModuleLog::kHostOut;
  if (!options.module_log.empty()) return morla_tools::ModuleLog::kFile;
  return options.verbose ? morla_tools::ModuleLog::kStderr : morla_tools::ModuleLog::kDropped;
}

// One unit on the line and everything of its device: read before the module is loaded, then
// the device, its host services and its session.
struct UnitDevice {
  morla_tools::HostUnit unit;
  Json::Value settings;
  std::map<std::string, SMDVDevice::BAOSetting> report_settings;
  std::vector<morla_tools::HostAction> actions;  // parsed in the device's settings mode
  morla_tools::SimulatedUnit simulated;          // --simulate: the unit behind the device
  SPModbus* device = nullptr;
  std::unique_ptr<morla_tools::BenchServices> host;
  std::unique_ptr<morla_tools::DeviceSession> session;
};

// Reads what the user handed in for `unit`; a bad file or action ends the run.
void ReadUnitFiles(const morla_tools::HostOptions& options, UnitDevice* d) {
  const morla_tools::HostUnit& unit = d->unit;
  d->settings = unit.settings.empty() ? Json::Value(Json::objectValue)
                                      : morla_tools::ReadJson(unit.settings, "settings file");
  std::string error;
  if (!morla_tools::ParseActions(options.words, &d->actions, &error,
                                 morla_tools::SettingsMode(d->settings), options.force)) {
    Refuse(error);
  }
  if (!unit.report_settings.empty())
    d->report_settings = morla_tools::ReadReportSettings(unit.report_settings);
  if (!options.simulate) return;
  if (!options.named_units) {
    // The one unit of --registers, --empty, --model and --fault.
    d->simulated.slave = unit.slave;
    d->simulated.faults = options.faults;
    d->simulated.model = options.model;
    if (!options.empty_unit) d->simulated.values = morla_tools::BuiltInProfile();
    if (options.registers.empty()) return;
    const std::string kind = morla_tools::NotRegularFile(options.registers);
    if (!kind.empty()) {
      Refuse(options.registers + ": cannot read the register file: it is " + kind +
             ", not a regular file");
    }
    if (!morla_tools::ReadRegisterFile(options.registers, &d->simulated.values, &error)) {
      Refuse(error);
    }
    return;
  }
  morla_tools::SimulatedUnitDefaults defaults;
  defaults.registers = options.registers;
  defaults.empty = options.empty_unit;
  defaults.model = options.model;
  defaults.faults = options.faults;
  if (!morla_tools::MakeSimulatedUnit(unit.spec, defaults, &d->simulated, &error)) Refuse(error);
}

// Hands the device its settings and gives it back its newest saved record or the cache.
// A note about `d`'s unit.
void NoteOf(morla_tools::Output& output, const UnitDevice& d, const char* kind,
            const std::string& text) {
  morla_tools::NoteResult note;
  note.unit = d.unit.slave;
  note.data_id = d.unit.data_id;
  note.time = std::time(nullptr);
  note.kind = kind;
  note.text = text;
  output.Note(note);
}

void PrepareDevice(const morla_tools::HostOptions& options, const std::string& cached,
                   morla_tools::History& history, morla_tools::Output& output, UnitDevice* d) {
  SPModbus& device = *d->device;
  const unsigned data_id = d->unit.data_id;
  if (morla_tools::SettingsMode(d->settings) == morla::kFileMode) {
    morla_tools::CheckSettingsFileSizes(data_id);
  }
  try {
    device.InitSetting(d->settings);
  } catch (const std::exception& e) {
    Fail(std::string("the module refused its settings: ") + e.what());
  }
  morla_tools::BenchServices& host = *d->host;
  std::string error;
  if (options.resume) {
    std::string record;
    if (history.Newest(data_id, &record, &error)) {
      host.set_reloading(true);
      const int result = device.LoadFromCache(record);
      host.set_reloading(false);
      NoteOf(output, *d, "resume",
             "newest saved record of data id " + std::to_string(data_id) +
                 " given back, LoadFromCache result " + std::to_string(result));
    } else if (!error.empty()) {
      Fail(error);
    } else {
      NoteOf(output, *d, "resume", "no saved record of data id " + std::to_string(data_id));
    }
  } else if (!options.cache.empty()) {
    host.set_reloading(true);
    const int result = device.LoadFromCache(cached);
    host.set_reloading(false);
    NoteOf(output, *d, "cache",
           std::to_string(cached.size()) + " bytes given back, LoadFromCache result " +
               std::to_string(result));
  }
}

int Run(int argc, char** argv) {
  const morla_tools::HostOptions options = morla_tools::ParseOptions(argc, argv);
  g_link_kind = morla_tools::NameOf(options).kind;

  // Everything the user handed in is read before the module sees anything, so a bad file ends
  // the run before a record is written.
  std::vector<UnitDevice> units(options.units.size());
  for (std::size_t u = 0; u < units.size(); ++u) {
    units[u].unit = options.units[u];
    ReadUnitFiles(options, &units[u]);
  }
  std::string error;
  std::vector<morla_tools::BusUnit> bus;
  for (const UnitDevice& d : units) bus.push_back({d.unit.slave, d.unit.data_id, nullptr});
  if (!options.named_units) {
    for (const morla_tools::HostAction& action : units.front().actions) {
      if (action.kind == morla_tools::HostAction::kUnit) {
        Refuse("'unit " + std::to_string(action.code) +
               "' needs the units given with --unit or --units");
      }
    }
  } else if (!morla_tools::BusSession::CheckUnitActions(units.front().actions, bus, &error)) {
    Refuse(error);
  }
  std::string cached;
  if (!options.cache.empty()) cached = morla_tools::ReadFile(options.cache, "cache file");
  morla_tools::FanOut output;
  auto host_output = std::make_unique<morla_tools::HostOutput>();
  if (!host_output->Open(options.style, ModuleLogKind(options), options.module_log,
                         morla_tools::NameOf(options), options.named_units, &error)) {
    Fail(error);
  }
  morla_tools::HostOutput* lines = host_output.get();
  output.Add(std::move(host_output));

  // Before the module is loaded, so that a broker refusing the login ends the run at once.
  std::vector<morla_tools::WatchedUnit> watched;
  for (const UnitDevice& d : units) {
    watched.push_back({d.unit.slave, d.unit.data_id, d.unit.fitted, options.interval});
  }
  std::vector<std::string> notes;
  morla_tools::MqttOutput* mqtt = nullptr;
  if (!options.monitor.mqtt.empty()) {
    auto added = std::make_unique<morla_tools::MqttOutput>();
    if (!added->Start(options.monitor.mqtt_settings, watched, &notes, &error)) Fail(error);
    mqtt = added.get();
    output.Add(std::move(added));
  }
  if (!options.monitor.metrics.empty()) {
    auto added = std::make_unique<morla_tools::MetricsOutput>(mqtt);
    if (!added->Start(options.monitor.metrics, watched, &notes, &error)) Fail(error);
    output.Add(std::move(added));
  }
  for (const std::string& text : notes) {
    morla_tools::NoteResult note;
    note.time = std::time(nullptr);
    note.kind = "monitor";
    note.text = text;
    output.Note(note);
  }

  morla_tools::LoadedModule module;
  SPModbus* loaded =
      module.Load(morla_tools::Absolute(options.module.empty() ? morla_tools::DefaultModulePath()
                                                               : options.module),
                  &error);
  if (loaded == nullptr) Fail(error);
  units.front().device = loaded;
  // The devices after the first go before the module does.
  std::vector<std::unique_ptr<SPModbus>> created;
  for (std::size_t u = 1; u < units.size(); ++u) {
    created.push_back(module.CreateDevice());
    if (!created.back()) {
      Fail("the module made no device for unit " + std::to_string(units[u].unit.slave));
    }
    units[u].device = created.back().get();
  }

  morla_tools::Trace trace;
  if (!options.trace.empty() && !trace.Open(options.trace, &error)) Fail(error);
  lines->AddCheck([&trace](std::string* why) { return trace.Healthy(why); });
  morla_tools::History history;
  if (!options.history.empty() && !history.Open(options.history, &error)) Fail(error);

  std::unique_ptr<morla_tools::EmbeddedUnit> unit;
  morla_tools::LinkSettings link_settings = options.link;
  if (options.simulate) {
    std::vector<morla_tools::SimulatedUnit> simulated;
    for (const UnitDevice& d : units) simulated.push_back(d.simulated);
    unit = std::make_unique<morla_tools::EmbeddedUnit>(simulated, morla_tools::LineTiming());
    if (!unit->Open(&error)) Fail(error);
    unit->StartServing("morla-host");
    link_settings.kind = morla_tools::LinkSettings::kSerial;
    link_settings.device = unit->device();
  }
  morla_tools::LibmodbusLink link(options.trace.empty() ? nullptr : &trace);
  link.set_stop(&morla_tools::StopRequested());
  if (!link.Open(link_settings, &error)) Fail(error);

  for (UnitDevice& d : units) {
    d.host = std::make_unique<morla_tools::BenchServices>(
        options.trace.empty() ? nullptr : &trace, options.history.empty() ? nullptr : &history,
        d.unit.data_id);
    d.device->InstallHostServices(d.host.get());
    d.device->InstallModbusLink(&link);
    d.device->data_id_ = d.unit.data_id;
    for (const auto& [id, setting] : d.report_settings) d.device->baoSettingMap_[id] = setting;
  }

  if (!options.workdir.empty() && chdir(options.workdir.c_str()) != 0) {
    Fail("cannot enter the working directory " + options.workdir + ": " + std::strerror(errno));
  }
  for (std::size_t u = 0; u < units.size(); ++u) {
    UnitDevice& d = units[u];
    if (options.named_units) trace.set_unit(d.unit.slave);
    link.set_slave(d.unit.slave);
    PrepareDevice(options, cached, history, output, &d);
    d.session = std::make_unique<morla_tools::DeviceSession>(
        *d.device, *d.host, link, output,
        morla_tools::SessionUnit{d.unit.slave, d.unit.data_id,
                                 morla_tools::SettingsMode(d.settings) == morla::kFileMode,
                                 options.simulate});
    bus[u].session = d.session.get();
  }

  int status = 0;
  if (options.named_units) {
    std::vector<std::vector<morla_tools::HostAction>> actions;
    for (const UnitDevice& d : units) actions.push_back(d.actions);
    status = morla_tools::BusSession(link, output, options.trace.empty() ? nullptr : &trace, bus)
                 .Run(actions, options.rounds, options.interval);
  } else {
    status = units.front().session->Run(units.front().actions, options.rounds, options.interval);
  }
  for (UnitDevice& d : units) {
    d.device->InstallModbusLink(nullptr);
    d.device->InstallHostServices(nullptr);
  }
  if (!trace.Close(&error)) Fail(error);
  return status;
}

// A failure that a stop signal caused (an interrupted read) ends the run as the stop does.
// Under --json the failure is also the last JSON line on standard output.
int Ended(int status, const std::string& message, bool json) {
  const int signal = morla_tools::StopSignal();
  std::string line = message;
  if (signal != 0) {
    line = "stopped by signal " + std::to_string(signal) + ": " + message;
    status = 128 + signal;
  }
  if (json) {
    std::cout << morla_tools::ErrorJson(line, status, g_link_kind) << std::endl;
  }
  std::cerr << "morla-host: " << line
            << (status == kExitUsage && signal == 0 ? " (see morla-host --help)" : "") << std::endl;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  morla_tools::InstallStopSignals();
  // Past a file-size limit a write fails with EFBIG, which the history reports as a failed save.
  std::signal(SIGXFSZ, SIG_IGN);
  const bool json = morla_tools::JsonAsked(argc, argv);
  try {
    return Run(argc, argv);
  } catch (const Failure& failure) {
    return Ended(failure.status, failure.message, json);
  } catch (const std::exception& e) {
    return Ended(kExitFailure, "the module failed: " + morla_tools::Shortened(e.what(), 200), json);
  }
}
