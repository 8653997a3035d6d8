// The host's `tab_type` is a plain int (its type is the host's), yet a command thread sets it
// while the poll cycle reads and advances it. The module touches it only through these relaxed
// atomic operations, so the two threads never race on it; which of them wins stays as designed:
// a write command takes over the exchange in progress.
#ifndef LOCKS_SHARED_STATE_H_
#define LOCKS_SHARED_STATE_H_

namespace morla {

inline int LoadState(const int& state) { return __atomic_load_n(&state, __ATOMIC_RELAXED); }

inline void StoreState(int& state, int value) { __atomic_store_n(&state, value, __ATOMIC_RELAXED); }

// Moves `state` from `from` to `to` only if nobody changed it meanwhile; returns false, leaving
// it as it is, when a command thread set its own state since `from` was read.
inline bool AdvanceState(int& state, int from, int to) {
  return __atomic_compare_exchange_n(&state, &from, to, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

}  // namespace morla

#endif  // LOCKS_SHARED_STATE_H_
