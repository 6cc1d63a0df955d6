#ifndef WEBRTC_DISH_PRIORITY_ADVISOR_H_
#define WEBRTC_DISH_PRIORITY_ADVISOR_H_

#include <string>

namespace brevanto {

// What the working priority asks of the satellite-dish statistics producer, which takes its
// own lock in both calls.
class DishPriorityAdvisor {
 public:
  virtual ~DishPriorityAdvisor() = default;
  // The producer makes up statistics instead of asking dishes.
  virtual bool isDummyStats() = 0;
  // The dish behind the network is restricted, throttled or unwell.
  virtual bool shouldDemoteForPriority(const std::string& guid) = 0;
};

}  // namespace brevanto

#endif  // WEBRTC_DISH_PRIORITY_ADVISOR_H_
