// The simulator's register file, as a person writes it: names of signals, alarms and states,
// values in the unit shown, comments, CRLF line ends and a leading byte-order mark (the
// dictionary register_file.dict supplies the names). Invariants: a refusal names the file and
// its line and changes no value; only served registers are set; the same text behind a
// byte-order mark, or with CRLF line ends, reads the same; the values read, written back as
// register=word lines, read back the same.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "tools/common/unit_registers.h"

namespace {

using morla_fuzz::Check;
using morla_tools::RegisterValues;

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// Reads `text` as the register file at `name`, over one preset value.
bool Read(const std::string& name, const std::string& text, RegisterValues* values,
          std::string* error) {
  const std::string path = morla_fuzz::PrivateDir() + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  *values = {{1, 7}};
  const bool ok = morla_tools::ReadRegisterFile(path, values, error);
  if (!ok) {
    Check(error->rfind(path + ":", 0) == 0, "a refusal names the file");
    Check(*values == RegisterValues{{1, 7}}, "a refused file changes no value");
  }
  return ok;
}

// `text` with every LF line end made CRLF.
std::string WithCrlf(const std::string& text) {
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  RegisterValues values;
  std::string error;
  const bool ok = Read("plain.registers", text, &values, &error);

  if (text.rfind(kByteOrderMark, 0) != 0) {
    RegisterValues marked;
    std::string marked_error;
    const bool marked_ok = Read("plain.registers", kByteOrderMark + text, &marked, &marked_error);
    Check(marked_ok == ok, "a byte-order mark changes nothing");
    Check(!ok || marked == values, "a byte-order mark changes no value");
    Check(ok || marked_error == error, "a byte-order mark changes no refusal");
  }
  if (text.find('\r') == std::string::npos) {
    RegisterValues crlf;
    std::string crlf_error;
    Check(Read("plain.registers", WithCrlf(text), &crlf, &crlf_error) == ok,
          "CRLF line ends change nothing");
    Check(!ok || crlf == values, "CRLF line ends change no value");
  }
  if (!ok) return 0;

  std::string written;
  for (const auto& [reg, value] : values) {
    Check(morla_tools::IsServedRegister(reg), "only served registers are set");
    if (reg == 1 && value == 7) continue;  // the preset value, unless the file set it
    written += std::to_string(reg) + "=" + std::to_string(value) + "\n";
  }
  RegisterValues again;
  Check(Read("written.registers", written, &again, &error), "written values read back");
  Check(again == values, "written values read back the same");
  return 0;
}
