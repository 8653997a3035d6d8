// The device's data document with what its builds keep about it: where each member is and the
// word it shows (the member index), the round it shows (the rebuild key) and whether its address
// has been handed out.
//
// Invariant: while the address has not been handed out, only Refresh and the round's passes
// change the document, and the passes only add members; so once a build has walked every member,
// the index tells where each catalogued member and each flag of "AlertArray" is and what it was
// set from, and later builds and passes go through it. Once HandOut has given the address away,
// the host may change the document at any time, and every build finds the members by name again.
// The document shows the round of the key; before the first round the key is unset and the
// document stays null.
//
// Not locked itself: every caller holds the device's document mutex.
#ifndef PRESENTATION_DOCUMENT_CACHE_H_
#define PRESENTATION_DOCUMENT_CACHE_H_

#include <json/value.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <optional>

#include "common/morla_data.h"
#include "locks/image_lock.h"
#include "presentation/document.h"

namespace morla {

class DocumentCache {
 public:
  // Rebuilds the document from `image` (copied under `image_lock`) unless it already shows the
  // round completed at `round_time` as the `round`-th. Keyed on the count as well as the time:
  // the time has whole seconds, and two rounds within one second must still give two builds.
  void Refresh(const MORLA_Data_t& image, boost::posix_time::ptime round_time, uint64_t round,
               ImageLock& image_lock);

  // The document, for the passes (which only add members) and the document text.
  Json::Value& document() { return document_; }
  const Json::Value& document() const { return document_; }

  // The member in `slot` as the last build left it; null when that build did not record it.
  Json::Value* Member(int slot) const { return index_[slot]; }
  // The value of the member in `slot` from the word the last build set it from, without reading
  // the member (see BuiltNumber); empty when the index cannot be trusted or the member is not a
  // number.
  bool IndexTrusted() const { return IndexCurrent(index_, holders()); }
  std::optional<float> BuiltNumberOf(int slot) const { return BuiltNumber(index_, slot); }

  // Marks the document handed out and returns its address, which the holder may change at will.
  Json::Value* HandOut() {
    handed_out_ = true;
    return &document_;
  }

  // The rebuild key: the time and count of the round the document shows.
  boost::posix_time::ptime shown_time() const { return time_; }
  uint64_t shown_round() const { return round_; }

 private:
  DocumentHolders holders() const {
    return handed_out_ ? DocumentHolders::kChangedElsewhere : DocumentHolders::kOnlyByBuilds;
  }

  Json::Value document_;
  MemberIndex index_{};
  boost::posix_time::ptime time_;  // not-a-date-time until the first build
  uint64_t round_ = 0;
  bool handed_out_ = false;
};

}  // namespace morla

#endif  // PRESENTATION_DOCUMENT_CACHE_H_
