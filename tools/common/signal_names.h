// The document's members as a person asks for them: by name or by register number, with a
// suggestion for a name that is nearly right, and each member's kind, unit and English gloss.
// Built from the module's catalogues; any thread may call.
#ifndef TOOLS_COMMON_SIGNAL_NAMES_H_
#define TOOLS_COMMON_SIGNAL_NAMES_H_

#include <string>
#include <string_view>
#include <vector>

#include "tools/common/unit_registers.h"

namespace morla_tools {

// One member as `names` lists it.
struct MemberName {
  const char* name;
  const char* kind;   // "number", "state" or "alarm"
  const char* units;  // numbers: "°C", "%RH", ...; "" when the name says none
  int reg;
  const char* gloss;  // English
};

// Every named member, in register order.
const std::vector<MemberName>& MemberNames();

// The member called `word`, or the one at register `word` (a decimal number); null for none.
const MemberName* FindMember(std::string_view word);

// The member a person most likely meant by `word`, which names none: the first in register order
// whose name holds `word` ("回风温度" gives "1#回风温度"), else the nearest by edit distance in
// characters when within a third of its length; "" when nothing is that close.
std::string SuggestMember(std::string_view word);

}  // namespace morla_tools

#endif  // TOOLS_COMMON_SIGNAL_NAMES_H_
