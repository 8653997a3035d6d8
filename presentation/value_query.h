// The value query: why no value is given for a variable. Every value reaches the host through the
// round's record and the data document, so the answer is only ever a reason.
#ifndef PRESENTATION_VALUE_QUERY_H_
#define PRESENTATION_VALUE_QUERY_H_

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace morla {

// The reason text for a device whose data valid flag is `data_valid` and whose last round
// completed at `last_round_time`, asked at `now` (both from the second-resolution local clock):
// "数据未就绪" (no data yet), "数据已超时" (older than 60 s, or no round time) or "不支持变量".
const char* ValueQueryReason(bool data_valid, boost::posix_time::ptime last_round_time,
                             boost::posix_time::ptime now);

}  // namespace morla

#endif  // PRESENTATION_VALUE_QUERY_H_
