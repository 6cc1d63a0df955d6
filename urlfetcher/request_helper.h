#ifndef URLFETCHER_REQUEST_HELPER_H_
#define URLFETCHER_REQUEST_HELPER_H_

#include <json/value.h>

#include <string>

namespace brevanto {

// Turns the JSON body of a service request into what is sent: the body merged into the
// engine's description of the installation, enciphered when `encrypt` is set.
class RequestDataEnricher {
 public:
  virtual ~RequestDataEnricher() = default;
  virtual Json::Value EnrichData(Json::Value payload, bool encrypt) = 0;
};

// Process-wide settings of the service requests; safe from any thread.
class RequestHelper {
 public:
  // The enricher every request uses for its JSON body; null for none. The enricher must
  // outlive its installation.
  static void setRequestDataEnricher(RequestDataEnricher* enricher);
  static RequestDataEnricher* getRequestDataEnricher();

  // The language that service requests ask for.
  static void setPreferredLanguage(const std::string& language);
  static std::string getPreferredLanguage();
};

}  // namespace brevanto

#endif  // URLFETCHER_REQUEST_HELPER_H_
