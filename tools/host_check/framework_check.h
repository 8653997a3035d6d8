// Whether a host's framework library can carry morla.so: every symbol the module leaves to its
// host is there, and each framework class has the virtual table the module was built against.
// Nothing of the module runs before both hold, so a mismatch is reported instead of crashing.
//
// The checks load the framework into the calling process with RTLD_GLOBAL, as a host does: a
// process checks one framework, and must not itself link another one.
#ifndef TOOLS_HOST_CHECK_FRAMEWORK_CHECK_H_
#define TOOLS_HOST_CHECK_FRAMEWORK_CHECK_H_

#include <cstddef>
#include <string>
#include <vector>

namespace morla_tools {

// A framework class as the module is compiled against it (host/smd_device.h and
// host/host_services.h): its virtual table's symbol and its virtual slots, the destructor
// counting two (complete and deleting).
struct FrameworkClass {
  const char* name;
  const char* vtable;
  std::size_t slots;
};

// Each class's slots are its base's and the operations it adds, in the headers' order.
constexpr std::size_t kVDeviceInterfaceSlots = 8 + 2;  // Get_Value .. UseControllerDb, destructor
constexpr std::size_t kSMDVDeviceSlots = kVDeviceInterfaceSlots + 13;  // Reset .. Get_SP_Value
constexpr std::size_t kSMDSPDeviceSlots = kSMDVDeviceSlots + 8;        // RefreshStatus .. ClosePort
constexpr std::size_t kSPModbusSlots = kSMDSPDeviceSlots + 2;          // process_payload, on_error

// clang-format off
constexpr FrameworkClass kFrameworkClasses[] = {
    // class                 virtual table symbol          slots
    {"VDeviceInterface",     "_ZTV16VDeviceInterface",     kVDeviceInterfaceSlots},
    {"SMDVDevice",           "_ZTV10SMDVDevice",           kSMDVDeviceSlots},
    {"SMDSPDevice",          "_ZTV11SMDSPDevice",          kSMDSPDeviceSlots},
    {"SPModbus",             "_ZTV8SPModbus",              kSPModbusSlots},
    {"SMDController",        "_ZTV13SMDController",        2},
    {"Provider",             "_ZTV8Provider",              2},
    {"SMDSPDeviceProvider",  "_ZTV19SMDSPDeviceProvider",  2 + 1},  // create
    {"HostServices",         "_ZTV12HostServices",         2 + 7},  // SendSP .. DeviceIoControl
    {"ModbusLink",           "_ZTV10ModbusLink",           2 + 4},  // Requested .. Transact
};
// clang-format on

// What the module file asks of its host, read from its dynamic section and symbol table.
struct ModuleNeeds {
  std::vector<std::string> libraries;  // DT_NEEDED: the libraries it brings itself
  std::vector<std::string> undefined;  // undefined, non-weak symbols, in table order
};

// Reads `module`'s needs; false with a one-line reason when it is no readable ELF shared object.
bool ReadModuleNeeds(const std::string& module, ModuleNeeds* needs, std::string* error);

struct CheckReport {
  std::vector<std::string> lines;  // what was checked, one line each
  std::string failure;             // the first mismatch as one line; empty when all holds
};

// Loads `framework` (RTLD_NOW | RTLD_GLOBAL) and checks it against `module`: the symbols the
// module's own libraries do not give are looked up in the framework, the virtual tables of
// kFrameworkClasses are measured, and only when both hold is the module loaded and its
// get_providers called. The framework stays loaded for the rest of the process.
CheckReport CheckHost(const std::string& framework, const std::string& module);

// `symbol` demangled ("typeinfo for SPModbus"), or itself when it is no C++ name.
std::string Demangled(const std::string& symbol);

}  // namespace morla_tools

#endif  // TOOLS_HOST_CHECK_FRAMEWORK_CHECK_H_
