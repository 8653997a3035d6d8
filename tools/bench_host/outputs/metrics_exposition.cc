#include "tools/bench_host/outputs/metrics_exposition.h"

#include <charconv>
#include <cstring>

#include "common/morla_data.h"
#include "tools/bench_host/outputs/metrics_families.h"
#include "tools/bench_host/outputs/unit_signals.h"
#include "tools/common/unit_registers.h"

namespace morla_tools {
namespace {

#ifdef MORLA_VERSION
constexpr char kVersion[] = MORLA_VERSION;
#else
constexpr char kVersion[] = "unknown";
#endif

int Decimals(int divisor) {
  int decimals = 0;
  for (int d = divisor; d >= 10; d /= 10) ++decimals;
  return decimals;
}

void AppendDouble(std::string* text, double value) {
  char digits[32];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  text->append(digits, end.ptr);
}

// What a signal's series need, worked out once: its family, its labels after the unit's, and
// how its word becomes the family's base unit.
struct SignalSeries {
  const UnitSignal* signal;
  int family;          // index in kMetricFamilies, -1 for none
  std::string labels;  // ,register="256",name="1#回风温度"
  uint64_t multiplier;
  int exponent;
};

const std::vector<SignalSeries>& AllSignalSeries() {
  static const std::vector<SignalSeries> all = [] {
    std::vector<SignalSeries> rows;
    for (const UnitSignal& signal : UnitSignals()) {
      const BaseUnit& base = BaseUnitOf(NumericUnitOf(signal.name));
      rows.push_back({&signal, FamilyOf(signal),
                      ",register=\"" + std::to_string(signal.reg) + "\",name=\"" +
                          LabelValue(signal.name) + '"',
                      static_cast<uint64_t>(base.multiplier),
                      base.exponent - Decimals(signal.divisor)});
    }
    return rows;
  }();
  return all;
}

const UnitSignal* SignalNamed(const char* name) {
  for (const UnitSignal& signal : UnitSignals()) {
    if (std::strcmp(signal.name, name) == 0) return &signal;
  }
  return nullptr;
}

}  // namespace

// The text before the value of each of a unit's signal series, by row of AllSignalSeries:
// "NAME{unit=…,data_id=…,register=…,name=…} ", a state's one per text and the invalid value's
// last; none for a signal left out (not fitted, in no family of its own, or the energy words).
// Worked out once per unit, so a round only appends values.
struct UnitLines {
  std::vector<std::vector<std::string>> rows;
};

namespace {

UnitLines LinesOf(const UnitHealth& unit) {
  const std::string labels =
      "{unit=\"" + std::to_string(unit.unit) + "\",data_id=\"" + std::to_string(unit.data_id) + '"';
  UnitLines lines;
  for (const SignalSeries& row : AllSignalSeries()) {
    lines.rows.emplace_back();
    if (row.family < 0 || kMetricFamilies[row.family].series == Series::kEnergy ||
        !unit.fitted.Has(row.signal->name)) {
      continue;
    }
    const std::string start = kMetricFamilies[row.family].name + labels + row.labels;
    if (row.signal->kind != SignalKind::kState) {
      lines.rows.back().push_back(start + "} ");
      continue;
    }
    const auto state = [&](const char* text) {
      lines.rows.back().push_back(start + ",state=\"" + LabelValue(text) + "\"} ");
    };
    for (int t = 0; t < row.signal->texts->count; ++t) state(row.signal->texts->texts[t].text);
    state(morla::kInvalidValueText);
  }
  return lines;
}

// Appends NAME{UNIT_LABELS EXTRA} VALUE to the family of `series`.
class SeriesWriter {
 public:
  SeriesWriter(const UnitHealth& unit, UnitSeries* series)
      : labels_("unit=\"" + std::to_string(unit.unit) + "\",data_id=\"" +
                std::to_string(unit.data_id) + '"'),
        series_(series) {}

  // `suffix` for a histogram's _bucket, _sum and _count.
  std::string& Start(int family, const std::string& extra, const char* suffix = "") {
    std::string& text = (*series_)[static_cast<std::size_t>(family)];
    text += kMetricFamilies[family].name;
    text += suffix;
    text += '{';
    text += labels_;
    text += extra;
    text += "} ";
    return text;
  }
  void Add(Series series, const std::string& extra, double value, const char* suffix = "") {
    std::string& text = Start(FamilyIndex(series), extra, suffix);
    AppendDouble(&text, value);
    text += '\n';
  }

 private:
  std::string labels_;
  UnitSeries* series_;
};

void LinkSeries(const UnitLinkHealth& link, SeriesWriter* out) {
  for (const RequestOutcomeName& outcome : kRequestOutcomes) {
    out->Add(Series::kBusRequests, std::string(",outcome=\"") + outcome.name + '"',
             static_cast<double>(link.Requests(outcome.outcome)));
  }
  out->Add(Series::kBusRetries, "", static_cast<double>(link.retries));
  out->Add(Series::kBusLateAnswers, "", static_cast<double>(link.late_answers));
  long answered = 0;
  for (std::size_t i = 0; i <= kLatencyBucketCount; ++i) {
    answered += link.latency[i];  // the link counts per bucket; Prometheus's buckets add up
    std::string le = "+Inf";
    if (i < kLatencyBucketCount) {
      le.clear();
      AppendDouble(&le, kLatencyBuckets[i]);
    }
    out->Add(Series::kBusLatency, ",le=\"" + le + '"', static_cast<double>(answered), "_bucket");
  }
  out->Add(Series::kBusLatency, "", link.latency_sum_s, "_sum");
  out->Add(Series::kBusLatency, "", static_cast<double>(answered), "_count");
  out->Add(Series::kBusBusy, "", link.busy_s);
}

void HealthSeries(const UnitHealth& unit, SeriesWriter* out) {
  out->Add(Series::kUp, "", unit.up ? 1 : 0);
  out->Add(Series::kRounds, "", static_cast<double>(unit.completed + unit.failed));
  out->Add(Series::kRoundsFailed, "", static_cast<double>(unit.failed));
  out->Add(Series::kRoundDuration, "", unit.duration);
  out->Add(Series::kRoundTimestamp, "", static_cast<double>(unit.started));
  out->Add(Series::kInterval, "", unit.interval);
  for (std::size_t s = 0; s < kWriteSourceCount; ++s) {
    for (std::size_t o = 0; o < kWriteOutcomeCount; ++o) {
      out->Add(
          Series::kWrites,
          std::string(",source=\"") + kWriteSources[s] + "\",outcome=\"" + kWriteOutcomes[o] + "\"",
          static_cast<double>(unit.writes[s][o]));
    }
  }
  LinkSeries(unit.link, out);
  if (unit.has_mqtt) {
    out->Add(Series::kMqttConnected, "", unit.mqtt.connected ? 1 : 0);
    out->Add(Series::kMqttPublished, "", static_cast<double>(unit.mqtt.published));
    out->Add(Series::kMqttDropped, "", static_cast<double>(unit.mqtt.dropped));
  }
}

// The unit's software version and its energy count, each from more than one word or as a label.
void RecordSummary(const UnitHealth& unit, SeriesWriter* out) {
  static const UnitSignal* const version = SignalNamed("软件版本");
  static const UnitSignal* const energy_high = SignalNamed("机组总能耗高地址");
  static const UnitSignal* const energy_low = SignalNamed("机组总能耗低地址");
  std::string text;
  AppendScaled(&text, SignalWord(unit.record, *version), version->divisor);
  out->Start(FamilyIndex(Series::kUnitInfo), ",software_version=\"" + text + '"') += "1\n";
  if (!unit.fitted.Has(energy_high->name) || !unit.fitted.Has(energy_low->name)) return;
  const int family = FamilyIndex(Series::kEnergy);
  const BaseUnit& base = BaseUnitOf(kMetricFamilies[family].unit);
  const uint64_t count =
      uint64_t{SignalWord(unit.record, *energy_high)} << 16 | SignalWord(unit.record, *energy_low);
  std::string& line = out->Start(family, "");
  AppendDecimal(&line, count * static_cast<uint64_t>(base.multiplier),
                base.exponent - Decimals(energy_high->divisor));
  line += '\n';
}

void RecordSeries(const UnitHealth& unit, const UnitLines& lines, UnitSeries* series) {
  const std::vector<SignalSeries>& rows = AllSignalSeries();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::vector<std::string>& starts = lines.rows[i];
    if (starts.empty()) continue;
    const SignalSeries& row = rows[i];
    std::string& text = (*series)[static_cast<std::size_t>(row.family)];
    const uint16_t word = SignalWord(unit.record, *row.signal);
    switch (row.signal->kind) {
      case SignalKind::kNumber:
        text += starts[0];
        AppendDecimal(&text, word * row.multiplier, row.exponent);
        text += '\n';
        break;
      case SignalKind::kState: {
        // One series per text, the invalid value's last: 1 for the one the word has.
        const morla::TextSet& texts = *row.signal->texts;
        int current = texts.count;
        for (int t = 0; t < texts.count; ++t) {
          if (texts.texts[t].raw == word) {
            current = t;
            break;
          }
        }
        for (std::size_t t = 0; t < starts.size(); ++t) {
          text += starts[t];
          text += static_cast<int>(t) == current ? "1\n" : "0\n";
        }
        break;
      }
      case SignalKind::kAlarm:
        text += starts[0];
        text += word != 0 ? "1\n" : "0\n";
        break;
    }
  }
}

void Header(std::string* text, const MetricFamily& family) {
  *text += "# HELP ";
  *text += family.name;
  *text += ' ';
  *text += family.help;
  *text += "\n# TYPE ";
  *text += family.name;
  *text += ' ';
  *text += family.type;
  *text += '\n';
}

}  // namespace

void UnitHealth::Count(const RoundResult& round) {
  has_round = true;
  up = round.ok();
  ++(round.ok() ? completed : failed);
  duration = round.duration;
  started = round.started;
  link = round.link;
  if (round.ok() && round.record.size() >= morla::kRecordSize) {
    record = round.record;
  } else {
    record.clear();
  }
}

void UnitHealth::Count(const CommandResult& command) {
  std::size_t outcome = kWriteOutcomeCount;
  switch (command.write) {
    case WriteOutcome::kConfirmed:
      outcome = 0;
      break;
    case WriteOutcome::kFailed:
    case WriteOutcome::kNotAnswering:
      outcome = 1;
      break;
    case WriteOutcome::kNotSent:
      outcome = 2;
      break;
    case WriteOutcome::kNone:
      return;
  }
  for (std::size_t s = 0; s < kWriteSourceCount; ++s) {
    if (command.requester.source == kWriteSources[s]) ++writes[s][outcome];
  }
}

std::string LabelValue(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\' || c == '"') {
      escaped += '\\';
      escaped += c;
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

void AppendDecimal(std::string* text, uint64_t value, int exponent) {
  std::string digits = std::to_string(value);
  if (exponent >= 0) {
    *text += digits;
    if (value != 0) text->append(static_cast<std::size_t>(exponent), '0');
    return;
  }
  const std::size_t decimals = static_cast<std::size_t>(-exponent);
  if (digits.size() <= decimals) digits.insert(0, decimals + 1 - digits.size(), '0');
  text->append(digits, 0, digits.size() - decimals);
  text->push_back('.');
  text->append(digits, digits.size() - decimals, std::string::npos);
}

namespace {

UnitSeries SeriesOf(const UnitHealth& unit, const UnitLines& lines) {
  UnitSeries series(static_cast<std::size_t>(kMetricFamilyCount));
  SeriesWriter out(unit, &series);
  HealthSeries(unit, &out);
  if (unit.record.size() >= morla::kRecordSize) {
    RecordSummary(unit, &out);
    RecordSeries(unit, lines, &series);
  }
  return series;
}

}  // namespace

UnitSeries SeriesOf(const UnitHealth& unit) { return SeriesOf(unit, LinesOf(unit)); }

std::string JoinExposition(const std::vector<std::shared_ptr<const UnitSeries>>& units) {
  std::size_t size = 0;
  for (const auto& unit : units) {
    for (const std::string& lines : *unit) size += lines.size();
  }
  std::string text;
  text.reserve(size + 16 * 1024);
  for (int i = 0; i < kMetricFamilyCount; ++i) {
    const MetricFamily& family = kMetricFamilies[i];
    if (family.series == Series::kBuildInfo) {
      Header(&text, family);
      text += std::string(family.name) + "{version=\"" + LabelValue(kVersion) + "\"} 1\n";
      continue;
    }
    bool any = false;
    for (const auto& unit : units) any = any || !(*unit)[static_cast<std::size_t>(i)].empty();
    if (!any) continue;
    Header(&text, family);
    for (const auto& unit : units) text += (*unit)[static_cast<std::size_t>(i)];
  }
  return text;
}

std::string Exposition(const std::vector<UnitHealth>& units) {
  std::vector<std::shared_ptr<const UnitSeries>> series;
  for (const UnitHealth& unit : units)
    series.push_back(std::make_shared<UnitSeries>(SeriesOf(unit)));
  return JoinExposition(series);
}

ExpositionParts::ExpositionParts(std::size_t units) : parts_(units) {
  const auto empty = std::make_shared<const UnitSeries>(kMetricFamilyCount);
  for (Part& part : parts_) part.series = empty;
}

ExpositionParts::~ExpositionParts() = default;

void ExpositionParts::Update(std::size_t index, const UnitHealth& unit) {
  if (index >= parts_.size()) return;
  auto latest = std::make_shared<const UnitHealth>(unit);
  const std::lock_guard<std::mutex> lock(mutex_);
  parts_[index].latest = std::move(latest);
  parts_[index].stale = true;
}

std::string ExpositionParts::Text() const {
  const std::lock_guard<std::mutex> building(build_);
  std::vector<std::shared_ptr<const UnitSeries>> units;
  for (Part& part : parts_) {
    std::shared_ptr<const UnitHealth> latest;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (part.stale) latest = part.latest;
      part.stale = false;
    }
    if (latest != nullptr) {
      if (part.lines == nullptr) part.lines = std::make_unique<const UnitLines>(LinesOf(*latest));
      part.series = std::make_shared<const UnitSeries>(SeriesOf(*latest, *part.lines));
    }
    units.push_back(part.series);
  }
  return JoinExposition(units);
}

}  // namespace morla_tools
