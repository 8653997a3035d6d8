// A minimal host of morla.so: loads the installed module, makes one device, hands it its
// settings, polls rounds over Modbus (TCP or a serial line, through libmodbus), prints the data
// document and sets the temperature set point, confirmed from the unit's echo.
//
// Everything runs on this one thread, the one that drives the device; the framework (here its
// stand-in, linked into this program) is loaded before the module, so the module finds it.
//
//   minimal-host HOST:PORT [ROUNDS]     e.g. 127.0.0.1:1502 against morla-sim --tcp 1502
//   minimal-host /dev/ttyUSB0 [ROUNDS]  the unit on RS-485, 9600 8N1, slave 1
#include <dlfcn.h>
#include <modbus.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "host/smd_device.h"
#include "plugin/contract.h"
#include "plugin/entry.h"

namespace {

// The Modbus master the device's requests go through. Fills the response as the framework does.
class LibmodbusLink : public ModbusLink {
 public:
  explicit LibmodbusLink(modbus_t* ctx) : ctx_(ctx) {}

  bool Transact(const ModbusRequest& request, unsigned short* response,
                std::string* error) override {
    int done = -1;
    switch (request.kind) {
      case ModbusRequest::kReadHolding:
        done = modbus_read_registers(ctx_, request.address, request.count, response);
        break;
      case ModbusRequest::kWriteSingle:
        done = modbus_write_register(ctx_, request.address, request.values.at(0));
        response[0] = request.values.at(0);  // libmodbus has checked the echo
        break;
      case ModbusRequest::kWriteMultiple:
        done = modbus_write_registers(ctx_, request.address, request.count, request.values.data());
        response[0] = 16;  // the function code, then the count the unit wrote
        response[1] = static_cast<unsigned short>(done);
        break;
    }
    if (done < 0) *error = modbus_strerror(errno);
    return done >= 0;
  }

 private:
  modbus_t* ctx_;
};

// What the device hands its host each round; a real host stores and forwards it. Commands the
// device passes on (310, 320, the result query) arrive here after the device has done its part:
// the handler leaves `output` and `result_length` as the device set them and returns 0.
class PrintingServices : public HostServices {
 public:
  void SendSP(int code, const unsigned char*, unsigned length, bool) override {
    std::cerr << "host: record of type " << code << ", " << length << " bytes\n";
  }
  int DeviceIoControl(int, const void*, int, void*, int, int&) override {
    return morla::kCommandDone;
  }
};

// Runs one command; the output buffer is the caller's.
int Command(SPModbus& device, int code, const std::string& input, std::vector<char>* output,
            int* length) {
  return device.DeviceIoControl(code, input.empty() ? nullptr : input.data(),
                                static_cast<int>(input.size()), output->data(),
                                static_cast<int>(output->size()), *length);
}

int Run(const std::string& line, int rounds) {
  // 1. Load the module and take the provider of Modbus devices from its list.
  void* library = dlopen(MORLA_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::cerr << "minimal-host: " << dlerror() << "\n";
    return 1;
  }
  const auto get_providers =
      reinterpret_cast<GetProvidersFunction>(dlsym(library, "get_providers"));
  if (get_providers == nullptr) return 1;
  std::vector<std::shared_ptr<Provider>> providers = get_providers();
  const SMDSPDeviceProvider* maker = nullptr;
  for (const auto& provider : providers) {
    if (maker == nullptr) maker = dynamic_cast<const SMDSPDeviceProvider*>(provider.get());
  }
  if (maker == nullptr) return 1;

  // 2. The line to the unit.
  const std::size_t colon = line.rfind(':');
  modbus_t* ctx = line[0] == '/' ? modbus_new_rtu(line.c_str(), 9600, 'N', 8, 1)
                                 : modbus_new_tcp(line.substr(0, colon).c_str(),
                                                  std::atoi(line.substr(colon + 1).c_str()));
  if (ctx == nullptr || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
    std::cerr << "minimal-host: cannot open " << line << ": " << modbus_strerror(errno) << "\n";
    if (ctx != nullptr) modbus_free(ctx);
    return 1;
  }
  LibmodbusLink link(ctx);
  PrintingServices services;

  // 3. One device: the host's services and link first, then its data id, then its settings.
  //    InitSetting reads ini/ under the working directory; without a file there the device runs
  //    without alarm IDs.
  std::unique_ptr<SMDSPDevice> made(maker->create());
  auto* device = dynamic_cast<SPModbus*>(made.get());
  if (device == nullptr) return 1;
  device->InstallHostServices(&services);
  device->InstallModbusLink(&link);
  device->data_id_ = 1;
  device->InitSetting(Json::Value(Json::objectValue));

  // 4. Poll rounds: RefreshStatus issues the first read; the framework's pump performs each
  //    request and hands the response to process_payload until the round is done.
  int status = 0;
  for (int round = 1; round <= rounds; ++round) {
    device->RefreshStatus();
    const SPModbus::Outcome outcome = device->ServeRequests();
    const bool ok = outcome.kind == SPModbus::Outcome::kEnded;
    std::cout << "host: round " << round << (ok ? " done" : " failed: " + outcome.error) << "\n";
    if (!ok) status = 3;
  }

  // 5. The document as text (command 801): a copy, safe to keep, ended by a newline that its
  //    length counts ("null\n" before the first round).
  std::vector<char> text(morla::kDocumentTextCapacity);
  int length = 0;
  if (Command(*device, morla::kDocumentTextCommand, "", &text, &length) == morla::kCommandDone) {
    std::cout << "host: document " << std::string(text.data(), static_cast<std::size_t>(length))
              << "\n";
  }

  // 6. The temperature set point (command 310): the write is issued, then served, and the
  //    result query (any code without a command of its own) says whether the echo confirmed it.
  std::vector<char> none(0);
  Command(*device, morla::kSetPointCommand, R"({"signal_id":"150800310010","SetValue":"23.5"})",
          &none, &length);
  const SPModbus::Outcome written = device->ServeRequests();
  std::vector<char> result(sizeof(int32_t));
  Command(*device, morla::kWriteResultQuery, "", &result, &length);
  int32_t confirmed = 0;
  std::memcpy(&confirmed, result.data(), sizeof confirmed);
  std::cout << "host: set point 23.5 "
            << (written.kind != SPModbus::Outcome::kFailed && confirmed == morla::kWriteConfirmed
                    ? "confirmed"
                    : "not confirmed")
            << "\n";
  if (confirmed != morla::kWriteConfirmed) status = 4;

  // 7. Teardown in reverse: the device before the providers, both before the module goes.
  device->InstallModbusLink(nullptr);
  device->InstallHostServices(nullptr);
  made.reset();
  providers.clear();
  dlclose(library);
  modbus_close(ctx);
  modbus_free(ctx);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: minimal-host HOST:PORT|DEVICE [ROUNDS]\n";
    return 2;
  }
  return Run(argv[1], argc == 3 ? std::atoi(argv[2]) : 2);
}
