#include "clientsdk/facade/sharing_standins.h"

#include "foundation/system_log.h"

namespace brevanto::client::standin {
namespace {

void Write(const std::function<void(const std::string&)>& log, const std::string& line) {
  if (log) {
    log(line);
  } else {
    foundation::SystemLog::write(line);
  }
}

}  // namespace

void PairAndShareManager::subscribe() { Write(log_, kSubscribeLine); }

void BonjourManager::startObserver() { Write(log_, kStartObserverLine); }

}  // namespace brevanto::client::standin
