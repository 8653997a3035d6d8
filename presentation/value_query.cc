#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <stdexcept>

#include "device/morla.h"

namespace {

constexpr const char kNotReady[] = "数据未就绪";
constexpr const char kTimedOut[] = "数据已超时";
constexpr const char kNotSupported[] = "不支持变量";

// Both times have whole seconds: a round 60 s old is still recent, one 61 s old has timed out.
constexpr int64_t kLongestRecentAgeUs = 61 * INT64_C(1000000) - 1;

}  // namespace

// Every value reaches the host through the round's record and the data document, so the answer
// is only ever the reason why none is given here.
double MORLA::Get_Value(unsigned int, const std::string&) const {
  if (data_valid_ == 0) throw std::out_of_range(kNotReady);
  // The clock and conversion the round completion stamps the last round time with.
  const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
  if (last_round_time_.is_not_a_date_time() || last_round_time_.is_neg_infinity()) {
    throw std::out_of_range(kTimedOut);
  }
  // A round time in the future (the clock set back) or at positive infinity counts as recent.
  if (!last_round_time_.is_pos_infinity() &&
      (now - last_round_time_).total_microseconds() > kLongestRecentAgeUs) {
    throw std::out_of_range(kTimedOut);
  }
  throw std::out_of_range(kNotSupported);
}
