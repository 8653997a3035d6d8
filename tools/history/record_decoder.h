// Stored records as data documents, the very members and values a host reads from the module for
// a record given back: the tools' one decoder (tools/common/record_values.h) reads the record and
// each lane keeps a document of its own whose members it sets in place, so a run builds no
// document anew per record. Load checks once that the module's document of a record has exactly
// these members, so that an export of a module built from other catalogues is refused rather than
// mislabelled. There may be several lanes, each used by one thread at a time; Load is called
// once, before any Decode.
#ifndef TOOLS_HISTORY_RECORD_DECODER_H_
#define TOOLS_HISTORY_RECORD_DECODER_H_

#include <json/value.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tools/common/module_loader.h"
#include "tools/common/record_values.h"

namespace morla_tools {

class RecordDecoder {
 public:
  // Loads the module at `module_path`, checks its document against the decoder's and makes
  // `lanes` lanes; false with the reason when it cannot be used.
  bool Load(const std::string& module_path, unsigned lanes, std::string* error);

  unsigned lanes() const { return static_cast<unsigned>(lanes_.size()); }

  // The document of `record` on `lane`, owned by the decoder and valid until that lane's next
  // Decode: null with `error` empty when `record` is not a whole record. Its update time is the
  // moment of the decoding, as the module stamps a record given back.
  const Json::Value* Decode(unsigned lane, const std::string& record, std::string* error);

 private:
  struct Lane {
    RecordValues decoded;  // the last record's, kept for its room
    Json::Value document;
    std::vector<Json::Value*> values;  // the member of each record signal
    std::vector<Json::Value*> flags;   // the "AlertArray" flag of each alarm signal, else null
    Json::Value* update_time = nullptr;
    std::time_t stamped = -1;  // the second the update time shows
  };
  static std::unique_ptr<Lane> MakeLane();

  LoadedModule module_;
  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace morla_tools

#endif  // TOOLS_HISTORY_RECORD_DECODER_H_
