// A saved record from the host's cache with any bytes, then the document and command 801. A
// record of any content must give a document of 352 members that parses back.
#include <json/reader.h>

#include <cstring>
#include <memory>
#include <string>

#include "control/commands.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morla_fuzz::SilenceStdout();
  morla_fuzz::ProbedMORLA device;
  const int accepted = device.LoadFromCache(data, static_cast<int>(size));
  morla_fuzz::Check(accepted == (size == sizeof(MORLA_Data_t) ? 1 : 0),
                    "exactly a 1031-byte record is accepted");
  if (!accepted) {
    // Still explore the document with these bytes, as a record of the right size.
    std::string record(reinterpret_cast<const char*>(data), size);
    record.resize(sizeof(MORLA_Data_t), '\0');
    morla_fuzz::Check(device.LoadFromCache(record) == 1, "a 1031-byte record is accepted");
  }
  static char output[256 * 1024];
  int length = 0;
  const int result = device.DeviceIoControl(morla::kDocumentTextCommand, nullptr, 0, output,
                                            sizeof output, length);
  morla_fuzz::Check(result == 0, "the document fits the buffer");
  Json::Value document;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  morla_fuzz::Check(reader->parse(output, output + length, &document, &errors),
                    "the document text parses back");
  morla_fuzz::Check(document.isObject() && document.size() == 352,
                    "the document has its 352 members");
  return 0;
}
