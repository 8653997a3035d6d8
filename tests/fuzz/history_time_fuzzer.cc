// The history export's time filters: the texts a person gives for --from and --to, and the
// round times the history stores. Two texts separated by a NUL byte. The export selects rows by
// comparing round_time and the limits as text, which is only right when every accepted text is
// a real date and time whose text order is its time order; a refusal must leave the limit
// untouched, and whatever is accepted must read back the same. The other forms of an argument
// must give such a limit too.
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "tools/history/round_time.h"

namespace {

using morla_fuzz::Check;

struct Accepted {
  std::string limit;
  long long seconds = 0;
};

// Both readings of `text` as a limit, checked; false when it is refused.
bool Limit(const std::string& text, bool upper, Accepted* accepted) {
  std::string limit = "untouched";
  if (!morla_tools::ParseTimeLimit(text, upper, &limit)) {
    Check(limit == "untouched", "a refused limit leaves the result untouched");
    return false;
  }
  Check(morla_tools::RoundSeconds(limit, &accepted->seconds), "an accepted limit is a round time");
  std::string iso = limit;
  iso[10] = 'T';
  Check(morla_tools::IsoRoundTime(accepted->seconds) == iso, "an accepted limit reads back");
  std::string again;
  Check(morla_tools::ParseTimeLimit(limit, !upper, &again) && again == limit,
        "an accepted limit is accepted again as it is");
  accepted->limit = limit;
  return true;
}

// The argument forms (RFC 3339, now, today, yesterday, -N[smhd]) at a fixed moment: whatever is
// accepted is a limit of the local form, and the local forms are read as ParseTimeLimit does.
void Argument(const std::string& text, bool upper) {
  constexpr long long kNow = 1797670800;  // 2026-12-19T09:00:00Z
  std::string limit = "untouched";
  if (!morla_tools::ParseTimeArgument(text, upper, kNow, &limit)) {
    Check(limit == "untouched", "a refused argument leaves the result untouched");
    return;
  }
  std::string again;
  Check(morla_tools::ParseTimeLimit(limit, upper, &again) && again == limit,
        "an accepted argument is a limit of the local form");
  std::string local;
  if (morla_tools::ParseTimeLimit(text, upper, &local)) {
    Check(local == limit, "a local time is read as ParseTimeLimit reads it");
  }
}

void Texts(const std::string& first, const std::string& second) {
  Argument(first, false);
  Argument(first, true);
  Accepted from, to, first_upper;
  const bool from_ok = Limit(first, false, &from);
  Check(Limit(first, true, &first_upper) == from_ok, "a text is a limit either way or neither");
  if (from_ok) {
    Check(from.limit <= first_upper.limit && from.seconds <= first_upper.seconds,
          "the lower limit of a text is not after its upper limit");
  }
  if (!from_ok || !Limit(second, true, &to)) return;
  Check((from.limit < to.limit) == (from.seconds < to.seconds) &&
            (from.limit == to.limit) == (from.seconds == to.seconds),
        "text order is time order");

  // A stored round time: read only in the full form, and back the same.
  long long seconds = 0;
  if (morla_tools::RoundSeconds(second, &seconds)) {
    std::string iso = second;
    iso[10] = 'T';
    Check(morla_tools::IsoRoundTime(seconds) == iso, "a round time reads back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string first = input.substr(0, nul);
  const std::string second = nul == std::string::npos ? first : input.substr(nul + 1);
  Texts(first, second);
  Texts(second, first);
  return 0;
}
