#include "presentation/value_query.h"

#include <cstdint>

namespace morla {
namespace {

constexpr const char kNotReady[] = "数据未就绪";
constexpr const char kTimedOut[] = "数据已超时";
constexpr const char kNotSupported[] = "不支持变量";

// Both times have whole seconds: a round 60 s old is still recent, one 61 s old has timed out.
constexpr int64_t kLongestRecentAgeUs = 61 * INT64_C(1000000) - 1;

}  // namespace

const char* ValueQueryReason(bool data_valid, boost::posix_time::ptime last_round_time,
                             boost::posix_time::ptime now) {
  if (!data_valid) return kNotReady;
  if (last_round_time.is_not_a_date_time() || last_round_time.is_neg_infinity()) return kTimedOut;
  // A round time in the future (the clock set back) or at positive infinity counts as recent.
  if (!last_round_time.is_pos_infinity() &&
      (now - last_round_time).total_microseconds() > kLongestRecentAgeUs) {
    return kTimedOut;
  }
  return kNotSupported;
}

}  // namespace morla
