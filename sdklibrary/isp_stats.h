#ifndef SDKLIBRARY_ISP_STATS_H_
#define SDKLIBRARY_ISP_STATS_H_

#include <mutex>

namespace brevantosdk {

// Guards every adapter's stored ISP statistics tree (the trees that adapter records reach
// through `ispStats`): the link's reader thread replaces a tree under it, the client object
// frees the trees under it, and a reader such as the adapters' JSON form holds it while it
// prints one. One lock for the whole library, since a record does not know its client.
std::mutex& ispStatsMutex();

}  // namespace brevantosdk

#endif  // SDKLIBRARY_ISP_STATS_H_
