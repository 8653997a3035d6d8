#include "presentation/document_cache.h"

namespace morla {

void DocumentCache::Refresh(const MORLA_Data_t& image, boost::posix_time::ptime round_time,
                            uint64_t round, ImageLock& image_lock) {
  // Before the first round both times are not-a-date-time, which compare equal, and no round has
  // been counted: the document stays null.
  if (round_time == time_ && round == round_) return;
  time_ = round_time;
  round_ = round;
  BuildDocument(image, document_, &index_, holders(), &image_lock);
}

}  // namespace morla
