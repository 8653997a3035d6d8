// Settings from the host: the JSON settings value and the bytes of the INI file it selects,
// followed by a round so that the loaded maps are used.
#include <fuzzer/FuzzedDataProvider.h>
#include <json/reader.h>

#include <boost/property_tree/ini_parser.hpp>
#include <filesystem>
#include <fstream>
#include <memory>

#include "tests/fuzz/fuzz_support.h"

// The module looks for its INI file under ./ini/: the harness runs in a private directory.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  morla_fuzz::EnterPrivateWorkDir(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morla_fuzz::SilenceStdout();
  FuzzedDataProvider in(data, size);
  const auto link = std::make_unique<morla_fuzz::MemoryLink>();

  const std::string json_text = in.ConsumeRandomLengthString(4096);
  const std::string ini_text = in.ConsumeRemainingBytesAsString();
  std::filesystem::create_directories("ini");
  {
    std::ofstream ini("ini/morla.ini", std::ios::binary | std::ios::trunc);
    ini << ini_text;
  }

  // The host's reader, as it parses a settings value; it throws on input nested beyond its
  // limit, which is the host's to handle, so that input goes no further.
  Json::Value settings;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    if (!reader->parse(json_text.data(), json_text.data() + json_text.size(), &settings, &errors)) {
      settings = Json::Value();
    }
  } catch (const Json::Exception&) {
    return 0;
  }

  morla_fuzz::ProbedMORLA device;
  device.InstallModbusLink(link.get());
  device.data_id_ = 7;
  // The INI reader's and jsoncpp's exceptions are documented to reach the host.
  try {
    device.InitSetting(settings);
  } catch (const boost::property_tree::ptree_error&) {
  } catch (const Json::Exception&) {
  }
  try {
    device.InitSetting(settings);  // the device stays usable after a refused setting
  } catch (const boost::property_tree::ptree_error&) {
  } catch (const Json::Exception&) {
  }
  device.RefreshStatus();
  device.ServeRequests();
  device.InstallModbusLink(nullptr);
  return 0;
}
