// The lock of the register image: the poll cycle holds it while it stores a response or the
// round's time stamp, a document build or a cache load while it copies the image. The image is
// written on the poll cycle's thread only, so that thread reads it without the lock.
#ifndef LOCKS_IMAGE_LOCK_H_
#define LOCKS_IMAGE_LOCK_H_

#include <atomic>
#include <thread>

namespace morla {

// Every holder copies at most the 1,031-byte image and lets go, so a waiter yields rather than
// sleeps; taken inline, it costs a poll response a few instructions where a mutex costs two calls
// into the C library. Usable with std::lock_guard.
class ImageLock {
 public:
  void lock() {
    while (busy_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  }
  void unlock() { busy_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> busy_{false};
};

}  // namespace morla

#endif  // LOCKS_IMAGE_LOCK_H_
