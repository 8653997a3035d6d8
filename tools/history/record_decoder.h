// Stored records decoded by the module itself: a device of the module, with no host behind it,
// is given each record back (LoadFromCache) and hands out the address of its data document
// (command 803), the very document a host reads. A device serves the whole run: every record it
// is given counts as a round of its own, so its document is built anew each time, also for
// records of the same second. There may be several devices ("lanes"), each used by one thread
// at a time; Load is called once, before any Decode.
#ifndef TOOLS_HISTORY_RECORD_DECODER_H_
#define TOOLS_HISTORY_RECORD_DECODER_H_

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/common/module_loader.h"

namespace morla_tools {

class RecordDecoder {
 public:
  // Loads the module at `module_path` and makes `lanes` devices of it; false with the reason
  // when it cannot be used.
  bool Load(const std::string& module_path, unsigned lanes, std::string* error);

  unsigned lanes() const { return static_cast<unsigned>(devices_.size()); }

  // The module's document of `record` from the device of `lane`, owned by the device and valid
  // until that lane's next Decode: null with `error` empty when the module refuses the record
  // (not a whole one), with a reason when the module gives no document.
  const Json::Value* Decode(unsigned lane, const std::string& record, std::string* error);

 private:
  LoadedModule module_;
  std::vector<std::unique_ptr<SPModbus>> devices_;
};

}  // namespace morla_tools

#endif  // TOOLS_HISTORY_RECORD_DECODER_H_
