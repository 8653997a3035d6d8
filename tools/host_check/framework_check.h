// Whether a host's framework library can carry morla.so: every symbol the module leaves to its
// host is there, and each framework class has the virtual table the module was built against,
// slot by slot: the same number of slots, each holding the operation the module calls through it.
// Nothing of the module runs before both hold, so a mismatch is reported instead of crashing.
//
// The checks load the framework into the calling process with RTLD_GLOBAL, as a host does: a
// process checks one framework, and must not itself link another one.
#ifndef TOOLS_HOST_CHECK_FRAMEWORK_CHECK_H_
#define TOOLS_HOST_CHECK_FRAMEWORK_CHECK_H_

#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

namespace morla_tools {

// The functions a framework class's virtual slots must hold, as the module is compiled against
// host/smd_device.h and host/host_services.h: each slot's operation by its unqualified, demangled
// signature (std::string for libstdc++'s basic_string<char>), in the headers' order. The class
// that defines an operation may differ (a real framework may override more than the stand-in);
// the operation may not. A destructor takes two slots, the complete-object destructor (D1) and
// the deleting one (D0), both null in the table of an abstract class.
constexpr const char kCompleteDestructor[] = "~ (complete object)";
constexpr const char kDeletingDestructor[] = "~ (deleting)";
// A pure operation's slot holds the runtime's __cxa_pure_virtual, or a definition of it.
constexpr const char kPureMarker = '=';

// clang-format off
// VDeviceInterface <- SMDVDevice <- SMDSPDevice <- SPModbus: each class's table starts with its
// base's slots.
constexpr const char* kDeviceChainSlots[] = {
    // VDeviceInterface
    "Get_Value(unsigned int, std::string const&) const",
    "LoadFromCache(std::string const&)",
    "LoadFromCache(unsigned char const*, int)",
    "DataId() const",
    "DeviceType() const",
    "DeviceIoControl(int, void const*, int, void*, int, int&)",
    "RoundDone()",
    "UseControllerDb()",
    kCompleteDestructor,
    kDeletingDestructor,
    // SMDVDevice
    "Reset()",
    "InitV(SMDVDevice*, unsigned int, Json::Value const&)",
    "Init(std::weak_ptr<SMDController>, unsigned int, Json::Value const&)",
    "InitSetting(Json::Value const&)",
    "IsSupportDevice(std::string const&) const",
    "GetChildVDevice(unsigned int)",
    "GetAllChildVDevices()",
    "SendSP(int, unsigned char const*, unsigned int, bool)",
    "SendDelayData(int)",
    "SendDoData(int, char)",
    "ReadDi(int)",
    "ReadAi(int)",
    "Get_SP_Value(unsigned int, std::string const&)",
    // SMDSPDevice
    "RefreshStatus()",
    "process(unsigned char*, unsigned int)",
    "IsProcessing()",
    "IsStalled()",
    "SendData(unsigned char const*, unsigned int)",
    "SendParityData(unsigned char const*, unsigned int, EnumParity)",
    "OpenPort()",
    "ClosePort()",
    // SPModbus
    "=process_payload(SPModbus::tab_type, unsigned int)",
    "on_error()",
};
constexpr const char* kDestructorSlots[] = {kCompleteDestructor, kDeletingDestructor};
constexpr const char* kDeviceProviderSlots[] = {
    kCompleteDestructor, kDeletingDestructor,
    "=create() const",
};
constexpr const char* kHostServicesSlots[] = {
    kCompleteDestructor, kDeletingDestructor,
    "SendSP(int, unsigned char const*, unsigned int, bool)",
    "SaveDeviceHistory(unsigned char const*, unsigned int)",
    "CheckThreshold(std::string const&, std::string const&, float, int)",
    "CheckThresholdBool(int, std::string const&, std::string const&, std::string const&, "
        "std::string const&, bool, unsigned short)",
    "DoBatchCheckThreshold(std::vector<rule_value, std::allocator<rule_value> > const&)",
    "CheckAOReport(std::string const&, float)",
    "DeviceIoControl(int, void const*, int, void*, int, int&)",
};
constexpr const char* kModbusLinkSlots[] = {
    kCompleteDestructor, kDeletingDestructor,
    "Requested(ModbusRequest const&)",
    "OpenPort()",
    "Reset()",
    "=Transact(ModbusRequest const&, unsigned short*, std::string*)",
};
// clang-format on

// Each class's slots are its base's and the operations it adds, in the headers' order.
constexpr std::size_t kVDeviceInterfaceSlots = 8 + 2;  // Get_Value .. UseControllerDb, destructor
constexpr std::size_t kSMDVDeviceSlots = kVDeviceInterfaceSlots + 13;  // Reset .. Get_SP_Value
constexpr std::size_t kSMDSPDeviceSlots = kSMDVDeviceSlots + 8;        // RefreshStatus .. ClosePort
constexpr std::size_t kSPModbusSlots = kSMDSPDeviceSlots + 2;          // process_payload, on_error
static_assert(std::size(kDeviceChainSlots) == kSPModbusSlots, "one row per slot of SPModbus");

// A framework class: its virtual table's symbol and the functions of its slots.
struct FrameworkClass {
  const char* name;
  const char* vtable;
  const char* const* slots;
  std::size_t slot_count;
};

// clang-format off
constexpr FrameworkClass kFrameworkClasses[] = {
    // class                 virtual table symbol          slots
    {"VDeviceInterface",     "_ZTV16VDeviceInterface",     kDeviceChainSlots,    kVDeviceInterfaceSlots},
    {"SMDVDevice",           "_ZTV10SMDVDevice",           kDeviceChainSlots,    kSMDVDeviceSlots},
    {"SMDSPDevice",          "_ZTV11SMDSPDevice",          kDeviceChainSlots,    kSMDSPDeviceSlots},
    {"SPModbus",             "_ZTV8SPModbus",              kDeviceChainSlots,    kSPModbusSlots},
    {"SMDController",        "_ZTV13SMDController",        kDestructorSlots,     std::size(kDestructorSlots)},
    {"Provider",             "_ZTV8Provider",              kDestructorSlots,     std::size(kDestructorSlots)},
    {"SMDSPDeviceProvider",  "_ZTV19SMDSPDeviceProvider",  kDeviceProviderSlots, std::size(kDeviceProviderSlots)},
    {"HostServices",         "_ZTV12HostServices",         kHostServicesSlots,   std::size(kHostServicesSlots)},
    {"ModbusLink",           "_ZTV10ModbusLink",           kModbusLinkSlots,     std::size(kModbusLinkSlots)},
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
// kFrameworkClasses are measured and each slot's function named (by the loader's symbol for its
// address), and only when both hold is the module loaded and its
// get_providers called. The framework stays loaded for the rest of the process.
CheckReport CheckHost(const std::string& framework, const std::string& module);

// `symbol` demangled ("typeinfo for SPModbus"), or itself when it is no C++ name.
std::string Demangled(const std::string& symbol);

}  // namespace morla_tools

#endif  // TOOLS_HOST_CHECK_FRAMEWORK_CHECK_H_
