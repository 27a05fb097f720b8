// Takes two locks in one order on one thread and in the other order on
// another.  Run under ThreadSanitizer it must be reported as a lock-order
// inversion: the proof that the sanitizer knows Mutex for a lock, so that it
// would report an inversion of the order the pool's locks are written in.
#include <thread>

#include "sync/lock_policy.hpp"

int main() {
  quorvel::Mutex first;
  quorvel::Mutex second;
  std::thread([&] {
    quorvel::LockGuard<quorvel::Mutex> a(first);
    quorvel::LockGuard<quorvel::Mutex> b(second);
  }).join();
  std::thread([&] {
    quorvel::LockGuard<quorvel::Mutex> b(second);
    quorvel::LockGuard<quorvel::Mutex> a(first);
  }).join();
  return 0;
}
