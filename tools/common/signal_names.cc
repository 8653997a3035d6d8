#include "tools/common/signal_names.h"

#include <algorithm>
#include <cstdlib>

#include "tools/common/record_values.h"
#include "tools/common/signal_glosses.h"

namespace morla_tools {
namespace {

// The code points of UTF-8 `text` (a byte that starts none counts as one).
std::u32string CodePoints(std::string_view text) {
  std::u32string points;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t point = lead;
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    points.push_back(point);
    i += length;
  }
  return points;
}

std::size_t EditDistance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

const char* KindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::kNumber:
      return "number";
    case ValueKind::kState:
      return "state";
    case ValueKind::kAlarm:
      return "alarm";
  }
  return "";
}

}  // namespace

const std::vector<MemberName>& MemberNames() {
  static const std::vector<MemberName> names = [] {
    std::vector<MemberName> all;
    for (const SignalGloss& row : kSignalGlosses) {
      for (const RecordSignal& signal : RecordSignals()) {
        if (std::string_view(signal.name) != row.name) continue;
        all.push_back({signal.name, KindName(signal.kind), signal.unit, signal.reg, row.gloss});
        break;
      }
    }
    return all;
  }();
  return names;
}

const MemberName* FindMember(std::string_view word) {
  const bool number =
      !word.empty() && word.size() <= 5 &&
      std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
  const int reg = number ? std::atoi(std::string(word).c_str()) : -1;
  for (const MemberName& member : MemberNames()) {
    if (word == member.name || member.reg == reg) return &member;
  }
  return nullptr;
}

std::string SuggestMember(std::string_view word) {
  if (word.empty()) return std::string();
  for (const MemberName& member : MemberNames()) {
    if (std::string_view(member.name).find(word) != std::string_view::npos) return member.name;
  }
  const std::u32string asked = CodePoints(word);
  const MemberName* nearest = nullptr;
  std::size_t best = asked.size() / 3 + 1;
  for (const MemberName& member : MemberNames()) {
    const std::size_t distance = EditDistance(asked, CodePoints(member.name));
    if (distance < best) {
      best = distance;
      nearest = &member;
    }
  }
  return nearest != nullptr ? nearest->name : std::string();
}

}  // namespace morla_tools
