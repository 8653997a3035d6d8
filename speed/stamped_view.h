// What a pass found in a settings map (its entries, in the order the pass reads them), kept from
// round to round with the map's stamp and found again only when the map changed.
//
// Why the passes keep such views and read ahead: one device's map nodes, their texts and the
// document's members lie all over its heap, and with many devices in one process none of them is
// in the caches at the start of a round, so every step from node to node and every member read is
// a cache miss. The passes therefore walk kept entries instead of the maps, take values from the
// words the round's build set them from instead of the members, and ask for what they read a few
// entries ahead (or read it in a loop of loads alone), so that the misses overlap instead of
// following one another. bench/README.md has the figures.
#ifndef SPEED_STAMPED_VIEW_H_
#define SPEED_STAMPED_VIEW_H_

#include "speed/counted_nodes.h"

namespace morla {

// `View` holds pointers into the map (borrowed: valid while the stamp matches). Used by the
// thread that owns the map, like MapStamp.
template <typename View>
class StampedView {
 public:
  // The view of `map`, found by find(map, view) first when the map changed since the last find.
  template <typename Map, typename Find>
  View& Of(Map& map, Find find) {
    if (!stamp_.Matches(map)) {
      MapStamp stamp;
      stamp.Take(map);
      find(map, view_);
      stamp_ = stamp;  // only once the find is through: one that throws leaves the view stale
    }
    return view_;
  }

 private:
  MapStamp stamp_;
  View view_{};
};

}  // namespace morla

#endif  // SPEED_STAMPED_VIEW_H_
