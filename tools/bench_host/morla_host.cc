// morla-host: a bench host that loads morla.so and drives one device over real Modbus, against a
// unit on a serial line or TCP, or against the simulated unit in the same process.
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
#include "tools/bench_host/bench_services.h"
#include "tools/bench_host/device_session.h"
#include "tools/bench_host/host_failure.h"
#include "tools/bench_host/host_options.h"
#include "tools/bench_host/host_output.h"
#include "tools/bench_host/input_files.h"
#include "tools/bench_host/modbus_link.h"
#include "tools/bench_host/module_log.h"
#include "tools/bench_host/monitor_outputs.h"
#include "tools/bench_host/stop_signals.h"
#include "tools/bench_host/trace.h"
#include "tools/common/history_store.h"
#include "tools/common/module_loader.h"
#include "tools/common/unit_registers.h"
#include "tools/simulator/embedded_unit.h"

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

int Run(int argc, char** argv) {
  const morla_tools::HostOptions options = morla_tools::ParseOptions(argc, argv);
  g_link_kind = morla_tools::NameOf(options).kind;

  // Everything the user handed in is read before the module sees anything, so a bad file ends
  // the run before a record is written.
  const Json::Value settings = options.settings.empty()
                                   ? Json::Value(Json::objectValue)
                                   : morla_tools::ReadJson(options.settings, "settings file");
  const int mode = morla_tools::SettingsMode(settings);
  std::vector<morla_tools::HostAction> actions;
  std::string error;
  if (!morla_tools::ParseActions(options.words, &actions, &error, mode, options.force)) {
    Refuse(error);
  }
  std::map<std::string, SMDVDevice::BAOSetting> report_settings;
  if (!options.report_settings.empty())
    report_settings = morla_tools::ReadReportSettings(options.report_settings);
  std::string cached;
  if (!options.cache.empty()) cached = morla_tools::ReadFile(options.cache, "cache file");
  morla_tools::RegisterValues values;
  if (!options.empty_unit) values = morla_tools::BuiltInProfile();
  if (options.simulate && !options.registers.empty()) {
    const std::string kind = morla_tools::NotRegularFile(options.registers);
    if (!kind.empty()) {
      Refuse(options.registers + ": cannot read the register file: it is " + kind +
             ", not a regular file");
    }
    if (!morla_tools::ReadRegisterFile(options.registers, &values, &error)) Refuse(error);
  }

  morla_tools::HostOutput output;
  if (!output.Open(options.style, ModuleLogKind(options), options.module_log,
                   morla_tools::NameOf(options), &error)) {
    Fail(error);
  }

  // Before the module is loaded, so that a broker refusing the login ends the run at once.
  morla_tools::MonitorOutputs monitor;
  if (options.monitor.any()) {
    std::vector<std::string> notes;
    if (!monitor.Start(options.monitor, {{options.link.slave, options.data_id}}, &notes, &error)) {
      Fail(error);
    }
    for (const std::string& note : notes) output.Note("monitor", note);
  }

  morla_tools::LoadedModule module;
  SPModbus* loaded =
      module.Load(morla_tools::Absolute(options.module.empty() ? morla_tools::DefaultModulePath()
                                                               : options.module),
                  &error);
  if (loaded == nullptr) Fail(error);
  SPModbus& device = *loaded;

  morla_tools::Trace trace;
  if (!options.trace.empty() && !trace.Open(options.trace, &error)) Fail(error);
  output.AddCheck([&trace](std::string* why) { return trace.Healthy(why); });
  morla_tools::History history;
  if (!options.history.empty() && !history.Open(options.history, &error)) Fail(error);

  std::unique_ptr<morla_tools::EmbeddedUnit> unit;
  morla_tools::LinkSettings link_settings = options.link;
  if (options.simulate) {
    unit = std::make_unique<morla_tools::EmbeddedUnit>(values, options.link.slave, options.faults);
    if (!unit->Open(&error)) Fail(error);
    if (options.model) unit->EnableModel();
    unit->StartServing("morla-host");
    link_settings.kind = morla_tools::LinkSettings::kSerial;
    link_settings.device = unit->device();
  }
  morla_tools::LibmodbusLink link(options.trace.empty() ? nullptr : &trace);
  link.set_stop(&morla_tools::StopRequested());
  if (!link.Open(link_settings, &error)) Fail(error);

  morla_tools::BenchServices host(options.trace.empty() ? nullptr : &trace,
                                  options.history.empty() ? nullptr : &history, options.data_id);
  device.InstallHostServices(&host);
  device.InstallModbusLink(&link);
  device.data_id_ = options.data_id;
  for (const auto& [id, setting] : report_settings) device.baoSettingMap_[id] = setting;

  if (!options.workdir.empty() && chdir(options.workdir.c_str()) != 0) {
    Fail("cannot enter the working directory " + options.workdir + ": " + std::strerror(errno));
  }
  if (mode == morla::kFileMode) morla_tools::CheckSettingsFileSizes(options.data_id);
  try {
    device.InitSetting(settings);
  } catch (const std::exception& e) {
    Fail(std::string("the module refused its settings: ") + e.what());
  }

  if (options.resume) {
    std::string record;
    if (history.Newest(options.data_id, &record, &error)) {
      host.set_reloading(true);
      const int result = device.LoadFromCache(record);
      host.set_reloading(false);
      output.Note("resume", "newest saved record of data id " + std::to_string(options.data_id) +
                                " given back, LoadFromCache result " + std::to_string(result));
    } else if (!error.empty()) {
      Fail(error);
    } else {
      output.Note("resume", "no saved record of data id " + std::to_string(options.data_id));
    }
  } else if (!options.cache.empty()) {
    host.set_reloading(true);
    const int result = device.LoadFromCache(cached);
    host.set_reloading(false);
    output.Note("cache", std::to_string(cached.size()) +
                             " bytes given back, LoadFromCache result " + std::to_string(result));
  }

  morla_tools::DeviceSession session(device, host, link, output, options.data_id,
                                     morla_tools::SettingsMode(settings) == morla::kFileMode);
  if (options.monitor.any()) session.set_observer(&monitor);
  const int status = session.Run(actions, options.rounds, options.interval);
  device.InstallModbusLink(nullptr);
  device.InstallHostServices(nullptr);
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
