// The built-in bypass lists. Domain names and application identifiers are those the
// services publish for their apps, sites and content delivery; the dish's host name and
// address are those its maker documents for its local status page.

#include "app/settings/bypass_builtin_lists.h"

namespace brevanto {
namespace {

namespace k = bypass_keys;

using Texts = std::vector<const char*>;

const std::vector<BuiltinBypassList>& Table() {
  static const std::vector<BuiltinBypassList> table = {
      {"Netflix", "netflix", true, 4, {k::PROXIED_DOMAINS, k::PROXIED_APPLICATIONS},
       Texts{},
       Texts{"netflix.com", "netflix.net", "nflxvideo.net", "nflximg.net", "nflximg.com", "nflxext.com",
             "nflxso.net", "nflxsearch.net"},
       Texts{"com.netflix.mediaclient", "com.netflix.Netflix", "com.netflix.ninja"},
       std::nullopt, std::nullopt},
      {"HBO", "hbo", true, 3, {k::WATCHED_DOMAINS, k::PROXIED_DOMAINS, k::PROXIED_APPLICATIONS},
       Texts{"max.com", "hbomax.com", "hbo.com"},
       Texts{"max.com", "hbomax.com", "hbo.com", "hbomaxcdn.com"},
       Texts{"com.hbo.hbonow", "com.wbd.stream", "com.hbo.hbogo"},
       std::nullopt, std::nullopt},
      {"Hulu", "hulu", true, 3, {k::WATCHED_DOMAINS, k::PROXIED_DOMAINS, k::PROXIED_APPLICATIONS},
       Texts{"hulu.com", "huluim.com", "hulu.hb.omtrdc.net"},
       Texts{"hulu.com", "hulustream.com"},
       Texts{"com.hulu.plus"},
       std::nullopt, std::nullopt},
      {"Peacock", "peacock", true, 3, {k::WATCHED_DOMAINS, k::PROXIED_DOMAINS, k::PROXIED_APPLICATIONS},
       Texts{"www.peacocktv.com", "play.peacocktv.com"},
       Texts{"peacocktv.com"},
       Texts{"com.peacocktv.peacockandroid"},
       std::nullopt, std::nullopt},
      {"Youtube TV", "youtubetv", true, 2, {k::WATCHED_DOMAINS, k::PROXIED_DOMAINS, k::PROXIED_APPLICATIONS},
       Texts{"tv.youtube.com"},
       Texts{"tv.youtube.com", "googlevideo.com"},
       Texts{"com.google.android.apps.youtube.unplugged", "com.google.ios.youtubeunplugged"},
       std::nullopt, std::nullopt},
      {"Ring", "ring", true, 1, {k::WATCHED_DOMAINS, k::PROXIED_DOMAINS},
       Texts{"ring.com"},
       Texts{"ring.com"},
       std::nullopt, std::nullopt, std::nullopt},
      {"VoLTE", "volte", true, 1, {k::PROXIED_APPLICATIONS},
       Texts{}, Texts{},
       Texts{"com.android.ims"},
       std::nullopt, std::nullopt},
      {"Reliance Jio", "reliancejio", true, 1, {k::PROXIED_APPLICATIONS},
       Texts{}, Texts{},
       Texts{"com.jio.myjio", "com.jio.join", "com.jio.jioplay.tv", "com.jio.media.jiobeats", "com.jio.media.ondemand",
             "com.jio.jiocall"},
       std::nullopt, std::nullopt},
      {"Microsoft Your Phone", "microsoftyourphone", true, 1, {k::PROXIED_APPLICATIONS},
       Texts{}, Texts{},
       Texts{"com.microsoft.appmanager"},
       std::nullopt, std::nullopt},
      {"Spectrum TV & Mobile", "spectrumtvmobile", true, 1, {k::PROXIED_APPLICATIONS},
       Texts{}, Texts{},
       Texts{"com.TWCableTV", "com.charter.spectrummobile"},
       std::nullopt, std::nullopt},
      {"Showtime", "showtime", true, 1, {k::PROXIED_APPLICATIONS},
       Texts{}, Texts{},
       Texts{"com.showtime.standalone", "com.showtime.showtimeanytime"},
       std::nullopt, std::nullopt},
      {"Visual Voice Mail", "visualvoicemail", true, 1, {k::PROXIED_APPLICATIONS},
       Texts{}, Texts{},
       Texts{"com.tmobile.vvm.application", "com.att.mobile.android.vvm"},
       std::nullopt, std::nullopt},
      {"Android Auto", "androidauto", true, 1, {k::PROXIED_APPLICATIONS},
       Texts{}, Texts{},
       Texts{"com.google.android.projection.gearhead", "com.google.android.apps.automotive.templates.host"},
       std::nullopt, std::nullopt},
      {"Tubi", "tubi", true, 1, {k::WATCHED_DOMAINS, k::PROXIED_DOMAINS, k::PROXIED_APPLICATIONS},
       Texts{"tubitv.com"},
       Texts{"tubitv.com", "tubi.video"},
       Texts{"com.tubitv"},
       std::nullopt, std::nullopt},
      {"Hotstar", "hotstar", true, 1, {k::WATCHED_DOMAINS, k::PROXIED_DOMAINS, k::PROXIED_APPLICATIONS},
       Texts{"hotstar.com"},
       Texts{"hotstar.com", "hotstarext.com"},
       Texts{"in.startv.hotstar"},
       std::nullopt, std::nullopt},
      {"RCS Messaging", "rcs", true, 3, {k::PROXIED_APPLICATIONS},
       Texts{}, Texts{},
       Texts{"com.google.android.apps.messaging", "com.google.android.ims", "com.samsung.android.messaging",
             "com.shannon.rcsservice"},
       std::nullopt, std::nullopt},
      {"Ubisoft Connect", "ubisoft", true, 1, {k::WATCHED_DOMAINS, k::PROXIED_DOMAINS},
       Texts{"ubi.com"},
       Texts{"ubi.com"},
       Texts{},
       std::nullopt, std::nullopt},
      {"Apple Updates", "appleupdates", true, 4, {k::WATCHED_DOMAINS, k::PROXIED_DOMAINS},
       Texts{"appldnld.apple.com", "configuration.apple.com", "gdmf.apple.com", "gg.apple.com", "gs.apple.com",
             "ig.apple.com", "mesu.apple.com", "ns.itunes.apple.com", "oscdn.apple.com", "osrecovery.apple.com",
             "skl.apple.com", "swcdn.apple.com", "swdist.apple.com", "swdownload.apple.com", "swscan.apple.com",
             "updates-http.cdn-apple.com", "updates.cdn-apple.com", "xp.apple.com", "gsra.apple.com",
             "wkms-public.apple.com", "fcs-keys-pub-prod.cdn-apple.com", "osxapps.itunes.apple.com",
             "mesu.g.aaplimg.com", "appldnld.g.aaplimg.com", "swcdn.g.aaplimg.com", "updates.g.aaplimg.com",
             "gdmf-ados.apple.com"},
       Texts{"appldnld.apple.com", "configuration.apple.com", "gdmf.apple.com", "gg.apple.com", "gs.apple.com",
             "ig.apple.com", "mesu.apple.com", "ns.itunes.apple.com", "oscdn.apple.com", "osrecovery.apple.com",
             "skl.apple.com", "swcdn.apple.com", "swdist.apple.com", "swdownload.apple.com", "swscan.apple.com",
             "updates-http.cdn-apple.com", "updates.cdn-apple.com", "xp.apple.com", "gsra.apple.com",
             "wkms-public.apple.com", "fcs-keys-pub-prod.cdn-apple.com", "osxapps.itunes.apple.com",
             "mesu.g.aaplimg.com", "appldnld.g.aaplimg.com", "swcdn.g.aaplimg.com", "updates.g.aaplimg.com",
             "gdmf-ados.apple.com"},
       std::nullopt, std::nullopt, std::nullopt},
      {"Tesla Updates", "tesla", false, 1, {k::WATCHED_DOMAINS, k::PROXIED_DOMAINS},
       Texts{"firmware.vn.teslamotors.com", "updates.vn.teslamotors.com"},
       Texts{"firmware.vn.teslamotors.com", "updates.vn.teslamotors.com"},
       std::nullopt, std::nullopt, std::nullopt},
      {"Starlink", "starlink", true, 1, {k::WATCHED_DOMAINS, k::PROXIED_DOMAINS, k::PREFERRED_ISPS, k::IP_CACHE},
       Texts{"dishy.starlink.com"},
       Texts{"dishy.starlink.com"},
       std::nullopt,
       Texts{"Starlink"},
       std::vector<std::pair<const char*, const char*>>{{"dishy.starlink.com", "192.168.100.1"}}},
      {"Cox Contour TV", "coxcontour", true, 1, {k::PROXIED_APPLICATIONS},
       Texts{}, Texts{},
       Texts{"com.cox.contour.android"},
       std::nullopt, std::nullopt},
      {"Republic Wireless", "republicwireless", true, 1, {k::PROXIED_APPLICATIONS},
       Texts{}, Texts{},
       Texts{"com.republicwireless.tel"},
       std::nullopt, std::nullopt},
  };
  return table;
}

}  // namespace

const BuiltinBypassList& FindBuiltinBypassList(const std::string& id) {
  for (const BuiltinBypassList& row : Table()) {
    if (id == row.id) return row;
  }
  // Every caller names a row of the table above.
  static const BuiltinBypassList none{"", "", false, 0, {}, {}, {}, {}, {}, {}};
  return none;
}

}  // namespace brevanto
