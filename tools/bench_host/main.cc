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
#include "tools/bench_host/cli/host_failure.h"
#include "tools/bench_host/cli/host_options.h"
#include "tools/bench_host/cli/input_files.h"
#include "tools/bench_host/cli/stop_signals.h"
#include "tools/bench_host/http/history_chart.h"
#include "tools/bench_host/http/http_service.h"
#include "tools/bench_host/http/unit_board.h"
#include "tools/bench_host/link/modbus_link.h"
#include "tools/bench_host/link/trace.h"
#include "tools/bench_host/mqtt/mqtt_control.h"
#include "tools/bench_host/outputs/fan_out.h"
#include "tools/bench_host/outputs/host_stream.h"
#include "tools/bench_host/outputs/json_lines.h"
#include "tools/bench_host/outputs/metrics_output.h"
#include "tools/bench_host/outputs/module_log.h"
#include "tools/bench_host/outputs/mqtt_output.h"
#include "tools/bench_host/outputs/result_json.h"
#include "tools/bench_host/outputs/text_lines.h"
#include "tools/bench_host/outputs/watch_output.h"
#include "tools/bench_host/outputs/write_audit.h"
#include "tools/bench_host/session/action_source.h"
#include "tools/bench_host/session/bench_services.h"
#include "tools/bench_host/session/bus_session.h"
#include "tools/bench_host/session/device_session.h"
#include "tools/bench_host/session/write_gate.h"
#include "tools/common/history_store.h"
#include "tools/common/module_loader.h"
#include "tools/common/shared_object_check.h"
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

// The units of the line and their sessions (null before they start), in turn order.
std::vector<morla_tools::BusUnit> BusOf(const std::vector<UnitDevice>& units) {
  std::vector<morla_tools::BusUnit> bus;
  for (const UnitDevice& d : units) bus.push_back({d.unit.slave, d.unit.data_id, d.session.get()});
  return bus;
}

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

// Everything the user handed in, read before the module sees anything, so a bad file ends the
// run before a record is written.
std::vector<UnitDevice> ReadInputs(const morla_tools::HostOptions& options) {
  std::vector<UnitDevice> units(options.units.size());
  for (std::size_t u = 0; u < units.size(); ++u) {
    units[u].unit = options.units[u];
    ReadUnitFiles(options, &units[u]);
  }
  if (!options.named_units) {
    for (const morla_tools::HostAction& action : units.front().actions) {
      if (action.kind == morla_tools::HostAction::kUnit) {
        Refuse("'unit " + std::to_string(action.code) +
               "' needs the units given with --unit or --units");
      }
    }
    return units;
  }
  std::string error;
  if (!morla_tools::BusSession::CheckUnitActions(units.front().actions, BusOf(units), &error)) {
    Refuse(error);
  }
  return units;
}

// The units MQTT commands may reach, by their slave address.
std::vector<morla_tools::MqttControl::Unit> ControlledUnits(const std::vector<UnitDevice>& units) {
  std::vector<morla_tools::MqttControl::Unit> controlled;
  for (const UnitDevice& d : units) {
    controlled.push_back({d.unit.slave, d.unit.data_id, morla_tools::SettingsMode(d.settings)});
  }
  return controlled;
}

// The monitoring outputs' lines for the user, as notes.
void MonitorNotes(morla_tools::Output& output, const std::vector<std::string>& texts) {
  for (const std::string& text : texts) output.Note({0, 0, std::time(nullptr), "monitor", text});
}

// The monitoring outputs of a run, null when not asked for.
struct Monitors {
  morla_tools::MqttOutput* mqtt = nullptr;
  morla_tools::MetricsOutput* metrics = nullptr;  // for --metrics and --http, one exposition
};

// The outputs of the run, in the order results reach them: the module's log first (the closing
// lines count it), then the host's own lines, then the monitoring outputs, started before the
// module is loaded so that the brokers are being reached while it starts. `control` (null
// without --mqtt-control) takes the commands the MQTT output receives; the live view's keys put
// theirs on `queue`. `notes` gets their lines for the user.
Monitors AddOutputs(const morla_tools::HostOptions& options, const std::vector<UnitDevice>& units,
                    morla_tools::HostStream& stream, morla_tools::FanOut& output,
                    morla_tools::MqttControl* control, morla_tools::ActionQueue& queue,
                    std::vector<std::string>* notes) {
  std::string error;
  auto* log = output.Add(std::make_unique<morla_tools::ModuleLog>());
  if (!log->Open(ModuleLogKind(options), options.module_log, stream.fd(), &error)) Fail(error);
  stream.AddCheck([log](std::string* why) { return log->Healthy(why); });
  const morla_tools::LinkName link = morla_tools::LinkNameOf(options);
  const bool named = options.named_units;
  switch (options.style) {
    case morla_tools::OutputStyle::kLines: {
      auto* lines = output.Add(std::make_unique<morla_tools::TextLines>(stream, link, named, *log));
      lines->set_english_names(options.english_names);
      lines->set_signals(options.signals);
      break;
    }
    case morla_tools::OutputStyle::kJson:
      output.Add(std::make_unique<morla_tools::JsonLines>(stream, link, named, *log))
          ->set_signals(options.signals);
      break;
    case morla_tools::OutputStyle::kWatch: {
      auto* watch = output.Add(std::make_unique<morla_tools::WatchOutput>(stream, named, *log));
      watch->set_signals(options.signals);
      watch->set_english_names(options.english_names);
      std::vector<int> slaves;
      for (const UnitDevice& d : units) slaves.push_back(named ? d.unit.slave : 0);
      watch->set_units(slaves);
      // The keys' actions go the way the API's and MQTT's do, as the command line's.
      watch->set_submit([&queue](std::vector<std::string> words, int unit) {
        queue.Submit(std::move(words), morla_tools::Requester{"cli", ""}, unit);
      });
      if (!watch->Start(link, &error)) Fail(error);
      break;
    }
  }
  std::vector<morla_tools::WatchedUnit> watched;
  for (const UnitDevice& d : units) {
    watched.push_back({d.unit.slave, d.unit.data_id, d.unit.fitted, options.interval});
  }
  Monitors monitors;
  if (!options.monitor.mqtt.empty()) {
    monitors.mqtt = output.Add(std::make_unique<morla_tools::MqttOutput>());
    if (control != nullptr) control->Attach(*monitors.mqtt);
    if (!monitors.mqtt->Start(options.monitor.mqtt_settings, watched, notes, &error)) Fail(error);
    // The brokers' news is told before the next line; a refused login ends the run there.
    stream.AddCheck([mqtt = monitors.mqtt, &output](std::string* why) {
      std::vector<std::string> news;
      const bool healthy = mqtt->Healthy(&news, why);
      MonitorNotes(output, news);
      return healthy;
    });
  }
  if (!options.monitor.metrics.empty() || !options.monitor.http.http.empty()) {
    monitors.metrics = output.Add(std::make_unique<morla_tools::MetricsOutput>(monitors.mqtt));
    monitors.metrics->Start(watched);
  }
  return monitors;
}

// The module's device for each unit: the first the module's own, the others made by it.
void LoadDevices(const morla_tools::HostOptions& options, morla_tools::LoadedModule& module,
                 std::vector<std::unique_ptr<SPModbus>>& created, std::vector<UnitDevice>& units) {
  std::string error;
  units.front().device =
      module.Load(morla_tools::Absolute(options.module.empty() ? morla_tools::DefaultModulePath()
                                                               : options.module),
                  &error);
  if (units.front().device == nullptr) Fail(error);
  for (std::size_t u = 1; u < units.size(); ++u) {
    created.push_back(module.CreateDevice());
    if (!created.back()) {
      Fail("the module made no device for unit " + std::to_string(units[u].unit.slave));
    }
    units[u].device = created.back().get();
  }
}

// The line to the units: the link the options name, or a pseudo-terminal to the simulated units
// served in this process (`unit`).
void OpenLink(const morla_tools::HostOptions& options, const std::vector<UnitDevice>& units,
              std::unique_ptr<morla_tools::EmbeddedUnit>& unit, morla_tools::LibmodbusLink& link) {
  std::string error;
  morla_tools::LinkSettings settings = options.link;
  if (options.simulate) {
    std::vector<morla_tools::SimulatedUnit> simulated;
    for (const UnitDevice& d : units) simulated.push_back(d.simulated);
    unit = std::make_unique<morla_tools::EmbeddedUnit>(simulated, morla_tools::LineTiming());
    if (!unit->Open(&error)) Fail(error);
    unit->StartServing("morla-host");
    settings.kind = morla_tools::LinkSettings::kSerial;
    settings.device = unit->device();
  }
  link.set_stop(&morla_tools::StopRequested());
  if (!link.Open(settings, &error)) Fail(error);
}

// What a run keeps open for its devices; borrowed by their host services and sessions.
struct RunParts {
  morla_tools::Trace* trace = nullptr;      // null without --trace
  morla_tools::History* history = nullptr;  // null without --history
  morla_tools::LibmodbusLink* link = nullptr;
  morla_tools::Output* output = nullptr;
  morla_tools::ActionQueue* queue = nullptr;
};

// Gives each device its host services and the link, its settings and saved state, and its session.
void StartSessions(const morla_tools::HostOptions& options, const std::string& cached,
                   morla_tools::History& history, const RunParts& parts,
                   std::vector<UnitDevice>& units) {
  for (UnitDevice& d : units) {
    d.host =
        std::make_unique<morla_tools::BenchServices>(parts.trace, parts.history, d.unit.data_id);
    d.device->InstallHostServices(d.host.get());
    d.device->InstallModbusLink(parts.link);
    d.device->data_id_ = d.unit.data_id;
    for (const auto& [id, setting] : d.report_settings) d.device->baoSettingMap_[id] = setting;
  }
  if (!options.workdir.empty() && chdir(options.workdir.c_str()) != 0) {
    Fail("cannot enter the working directory " + options.workdir + ": " + std::strerror(errno));
  }
  for (UnitDevice& d : units) {
    if (options.named_units && parts.trace != nullptr) parts.trace->set_unit(d.unit.slave);
    parts.link->set_slave(d.unit.slave);
    PrepareDevice(options, cached, history, *parts.output, &d);
    d.session = std::make_unique<morla_tools::DeviceSession>(
        *d.device, *d.host, *parts.link, *parts.output,
        morla_tools::SessionUnit{d.unit.slave, d.unit.data_id,
                                 morla_tools::SettingsMode(d.settings), options.simulate});
    d.session->set_queue(parts.queue);
  }
}

// --http: the API's view of the units (an output of the run) and the queue and gate its writes
// go through; no parts without --http.
morla_tools::ApiRoutes::Parts AddApi(const morla_tools::HostOptions& options,
                                     const std::vector<UnitDevice>& units,
                                     morla_tools::ActionQueue& queue, morla_tools::WriteGate& gate,
                                     morla_tools::FanOut& output) {
  morla_tools::ApiRoutes::Parts api;
  if (options.monitor.http.http.empty()) return api;
  std::vector<morla_tools::BoardUnit> ids;
  for (const UnitDevice& d : units) {
    ids.push_back({d.unit.slave, d.unit.data_id});
    api.settings_modes[d.unit.slave] = morla_tools::SettingsMode(d.settings);
  }
  api.board = output.Add(std::make_unique<morla_tools::UnitBoard>(
      ids, morla_tools::LinkNameOf(options).text, options.simulate));
  api.queue = &queue;
  api.gate = &gate;
  if (!options.history.empty()) {
    api.history = [path = morla_tools::Absolute(options.history)](
                      const morla_tools::ChartQuery& query, Json::Value* answer, std::string* why) {
      return morla_tools::ChartHistory(path, query, answer, why);
    };
  }
  return api;
}

// The trace and the history the options name, each left closed when not asked for; every write
// is audited into the history (or the journal without one).
void OpenRecords(const morla_tools::HostOptions& options, morla_tools::HostStream& stream,
                 morla_tools::Trace& trace, morla_tools::History& history,
                 morla_tools::FanOut& output) {
  std::string error;
  if (!options.trace.empty() && !trace.Open(options.trace, &error)) Fail(error);
  stream.AddCheck([&trace](std::string* why) { return trace.Healthy(why); });
  // A stop is not held up by another program's lock on the history.
  history.set_stop(&morla_tools::StopRequested());
  if (!options.history.empty() && !history.Open(options.history, &error)) Fail(error);
  history.KeepDays(options.history_keep_days);
  output.Add(std::make_unique<morla_tools::WriteAudit>(options.history.empty() ? nullptr : &history,
                                                       std::cerr));
}

// The run's actions or rounds, on the one unit or each unit of the line; the exit status.
int RunSessions(const morla_tools::HostOptions& options, const RunParts& parts,
                std::vector<UnitDevice>& units) {
  if (!options.named_units) {
    return units.front().session->Run(units.front().actions, options.rounds, options.interval);
  }
  std::vector<std::vector<morla_tools::HostAction>> actions;
  for (const UnitDevice& d : units) actions.push_back(d.actions);
  morla_tools::BusSession bus(*parts.link, *parts.output, parts.trace, BusOf(units));
  bus.set_queue(parts.queue);
  return bus.Run(actions, options.rounds, options.interval);
}

// A cache holds one record of 1031 bytes; anything much larger is not one.
constexpr std::uintmax_t kMostCacheBytes = 64 << 10;  // 64 KiB

// A record file of the run (the history, the trace) as the run would open it: an existing
// history must be one; a missing file needs a folder the run may write into.
void CheckRecordFile(const std::string& path, bool history) {
  if (path.empty()) return;
  std::string error;
  if (access(path.c_str(), F_OK) == 0) {
    morla_tools::History existing;
    if (history && !existing.OpenForReading(path, &error)) Fail(error);
    if (access(path.c_str(), W_OK) != 0) Fail(path + ": cannot write: " + std::strerror(errno));
    return;
  }
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  if (access(folder.c_str(), W_OK) != 0) {
    Fail(path + ": cannot create it in " + folder + ": " + std::strerror(errno));
  }
}

// --check-config: everything a run reads before its first round, read and checked, and nothing
// opened that a running service holds (no line, port or broker; no record written). Prints
// one line and returns 0; a file that cannot serve ends it as a failure.
int CheckOnly(const morla_tools::HostOptions& options, const std::vector<UnitDevice>& units) {
  std::string error;
  const std::string module = morla_tools::Absolute(
      options.module.empty() ? morla_tools::DefaultModulePath() : options.module);
  if (!morla_tools::CheckSharedObjectFile(module, &error)) Fail(module + ": " + error);
  morla_tools::HttpService http;
  if (!http.ReadFiles(options.monitor, &error)) Fail(error);
  std::string user;
  std::string password;
  if (!options.monitor.mqtt.empty() &&
      !morla_tools::ReadMqttFiles(options.monitor.mqtt_settings, &user, &password, &error)) {
    Fail(error);
  }
  CheckRecordFile(options.history, true);
  CheckRecordFile(options.trace, false);
  if (!options.workdir.empty() && chdir(options.workdir.c_str()) != 0) {
    Fail("cannot enter the working directory " + options.workdir + ": " + std::strerror(errno));
  }
  for (const UnitDevice& d : units) {
    if (morla_tools::SettingsMode(d.settings) == morla::kFileMode) {
      morla_tools::CheckSettingsFileSizes(d.unit.data_id);
    }
  }
  std::cout << (options.config.empty() ? "the options" : options.config)
            << ": usable: " << morla_tools::LinkNameOf(options).text << std::endl;
  return 0;
}

// The brokers told that the host goes, their last news as notes; a broker that refused ends the
// run as failed.
void FinishMqtt(const Monitors& monitors, morla_tools::Output& output) {
  if (monitors.mqtt == nullptr) return;
  std::vector<std::string> news;
  std::string error;
  const bool healthy = monitors.mqtt->Finish(&news, &error);
  MonitorNotes(output, news);
  if (!healthy) Fail(error);
}

int Run(int argc, char** argv) {
  const morla_tools::HostOptions options = morla_tools::ParseOptions(argc, argv);
  g_link_kind = morla_tools::LinkNameOf(options).kind;
  std::vector<UnitDevice> units = ReadInputs(options);
  std::string error;
  const std::string cached =
      options.cache.empty() ? std::string()
                            : morla_tools::ReadFile(options.cache, "cache file", kMostCacheBytes);
  if (options.check_config) return CheckOnly(options, units);
  morla_tools::HostStream stream;
  if (!stream.Open(&error)) Fail(error);
  morla_tools::FanOut output;
  // Where other threads (the API, MQTT commands) hand the sessions their actions.
  morla_tools::ActionQueue queue;
  // One write per unit in flight, whichever source it comes from.
  morla_tools::WriteGate gate;
  std::unique_ptr<morla_tools::MqttControl> control;
  if (options.monitor.mqtt_settings.control) {
    control = std::make_unique<morla_tools::MqttControl>(queue, gate, ControlledUnits(units));
  }
  std::vector<std::string> notes;
  const Monitors monitors =
      AddOutputs(options, units, stream, output, control.get(), queue, &notes);
  const morla_tools::ApiRoutes::Parts api = AddApi(options, units, queue, gate, output);
  morla_tools::HttpService http;
  if (monitors.metrics != nullptr &&
      !http.Start(options.monitor, monitors.metrics->endpoint(), api, &notes, &error)) {
    Fail(error);
  }
  MonitorNotes(output, notes);
  morla_tools::LoadedModule module;
  // The devices after the first go before the module does.
  std::vector<std::unique_ptr<SPModbus>> created;
  LoadDevices(options, module, created, units);

  morla_tools::Trace trace;
  morla_tools::History history;
  OpenRecords(options, stream, trace, history, output);
  std::unique_ptr<morla_tools::EmbeddedUnit> unit;
  morla_tools::LibmodbusLink link(options.trace.empty() ? nullptr : &trace);
  OpenLink(options, units, unit, link);
  const RunParts parts{options.trace.empty() ? nullptr : &trace,
                       options.history.empty() ? nullptr : &history, &link, &output, &queue};
  StartSessions(options, cached, history, parts, units);

  const int status = RunSessions(options, parts, units);
  queue.Abandon("the host is stopping");
  control.reset();  // its last outcomes published before the brokers are left
  http.Stop();
  for (UnitDevice& d : units) {
    d.device->InstallModbusLink(nullptr);
    d.device->InstallHostServices(nullptr);
  }
  if (!trace.Close(&error)) Fail(error);
  FinishMqtt(monitors, output);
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
  // A check ends 0 or 1: unusable arguments are settings that cannot serve like any other.
  const bool check = morla_tools::CheckConfigAsked(argc, argv);
  try {
    return Run(argc, argv);
  } catch (const Failure& failure) {
    if (failure.quiet) return failure.status;
    return Ended(check ? kExitFailure : failure.status, failure.message, json);
  } catch (const std::exception& e) {
    return Ended(kExitFailure, "the module failed: " + morla_tools::Shortened(e.what(), 200), json);
  }
}
