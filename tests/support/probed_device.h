// The one device that opens MORLA's protected state, for the tests, the benchmarks and the fuzz
// harnesses to read and set. It adds no behaviour: it is a MORLA.
#ifndef TESTS_SUPPORT_PROBED_DEVICE_H_
#define TESTS_SUPPORT_PROBED_DEVICE_H_

#include "device/morla.h"

namespace morla_test {

class ProbedMORLA : public MORLA {
 public:
  using MORLA::aiSignalMap_;
  using MORLA::alarmSignalIdMap_;
  using MORLA::b_mode_;
  using MORLA::completedRounds_;
  using MORLA::data_;
  using MORLA::documentCache_;
  using MORLA::documentMutex_;
  using MORLA::expectedEcho_;
  using MORLA::keyedIdMap_;
  using MORLA::keyedNameMap_;
  using MORLA::low2ThresholdMap_;
  using MORLA::lowThresholdMap_;
  using MORLA::RunAnalogPass;
  using MORLA::RunRulePass;
  using MORLA::up2ThresholdMap_;
  using MORLA::upThresholdMap_;
  using MORLA::writeResult_;

  // The document and the round and time it shows, as the cache keeps them.
  Json::Value& document_() { return documentCache_.document(); }
  boost::posix_time::ptime documentTime_() const { return documentCache_.shown_time(); }
  uint64_t documentRound_() const { return documentCache_.shown_round(); }
};

}  // namespace morla_test

#endif  // TESTS_SUPPORT_PROBED_DEVICE_H_
