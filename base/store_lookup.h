#ifndef BASE_STORE_LOOKUP_H_
#define BASE_STORE_LOOKUP_H_

// How a lower folder reaches a store that a higher one makes: the maker sets a lookup once,
// and Open() asks it at the moment of each call (null before it is set, or while no store
// is open). A store interface derives from StoreLookup<itself>.

#include <atomic>

namespace brevanto {

template <class Store>
class StoreLookup {
 public:
  using Lookup = Store* (*)();
  static void SetLookup(Lookup lookup) { lookup_.store(lookup); }
  static Store* Open() {
    const Lookup lookup = lookup_.load();
    return lookup ? lookup() : nullptr;
  }

 private:
  static inline std::atomic<Lookup> lookup_{nullptr};
};

}  // namespace brevanto

#endif  // BASE_STORE_LOOKUP_H_
