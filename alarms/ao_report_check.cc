#include "alarms/ao_report_check.h"

namespace morla {

int CheckAOReport(ReportSettings&, const std::string&, const std::string&, float, std::time_t,
                  SMDVDevice&) {
  return 0;
}

}  // namespace morla
