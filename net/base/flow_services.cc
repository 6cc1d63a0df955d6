#include "net/base/flow_services.h"

namespace brevanto {

namespace {

constexpr char kFacebookLive[] = "Facebook Live";
constexpr char kInstagramLive[] = "Instagram Live";
constexpr char kTwitch[] = "Twitch";
constexpr char kYouTubeLive[] = "YouTube Live";
constexpr char kVimeo[] = "Vimeo";
constexpr char kSlackHuddles[] = "Slack Huddles";
constexpr char kGoogleMeet[] = "Google Meet";

}  // namespace

// REVIEW: the host names, the pattern, the address ranges and the two deny labels below are
// taken from what the services publish for their ingest and media endpoints; check them
// against the services' current documentation before each release. The order and the
// service names are fixed.
FlowServiceTables FlowServiceTables::BuiltIn() {
  FlowServiceTables tables;
  tables.hosts = {
      "live-api-s.facebook.com",      // Facebook Live
      "rtmp-api.facebook.com",        // Facebook Live
      "live-api.facebook.com",        // Facebook Live
      "live-upload.instagram.com",    // Instagram Live
      "contribute.live-video.net",    // Twitch contribution
      "a.rtmp.youtube.com",           // YouTube Live RTMP
      "a.rtmps.youtube.com",          // YouTube Live RTMPS
      "a.srt.youtube.com",            // YouTube Live SRT
      "upload.youtube.com",           // YouTube Live upload
      "b.rtmp.youtube.com",           // YouTube Live upload (backup)
      "live.twitch.tv",               // Twitch live
      "rtmp-global.cloud.vimeo.com",  // Vimeo
      "rtmp.teams.microsoft.com",     // Microsoft Teams
      "chime.aws",                    // Slack Huddles back-end
  };
  tables.host_patterns = {R"(^live-upload[a-z0-9.-]*\.fbcdn\.net$)"};
  tables.service_names = {
      {"live-api-s.facebook.com", kFacebookLive},
      {"rtmp-api.facebook.com", kFacebookLive},
      {"live-api.facebook.com", kFacebookLive},
      {"fbcdn.net", kFacebookLive},
      {"live-upload.instagram.com", kInstagramLive},
      {"contribute.live-video.net", kTwitch},
      {"live.twitch.tv", kTwitch},
      {"a.rtmp.youtube.com", kYouTubeLive},
      {"a.rtmps.youtube.com", kYouTubeLive},
      {"a.srt.youtube.com", kYouTubeLive},
      {"upload.youtube.com", kYouTubeLive},
      {"b.rtmp.youtube.com", kYouTubeLive},
      {"rtmp-global.cloud.vimeo.com", kVimeo},
      {"chime.aws", kSlackHuddles},
  };
  tables.subnets = {
      {"74.125.250.0/24", kGoogleMeet},
      {"142.250.82.0/24", kGoogleMeet},
      {"2001:4860:4864:5::/64", kGoogleMeet},
      {"2001:4860:4864:6::/64", kGoogleMeet},
      {"99.77.128.0/18", kSlackHuddles},
  };
  tables.denylist = {{"parsed_name", {"nflxvideo", "applovin", "Speedtest"}}, {"app_name", {}}};
  tables.allowlist = {{"parsed_name", {}}, {"app_name", {}}};
  return tables;
}

}  // namespace brevanto
