#ifndef DESKTOP_NOTICES_NOTICE_TEXTS_H_
#define DESKTOP_NOTICES_NOTICE_TEXTS_H_

#include <string>

// The texts of the engine-event notices.
namespace brevanto::desktop {

// The string table's text for `key`. The English text is its own key; keys that are not
// English texts have their English text here.
std::string noticeText(const std::string& key);
// `format` with every "%@" replaced by `value`, as plain text: nothing in `value` is read
// as a format.
std::string fillPlaceholder(const std::string& format, const std::string& value);

}  // namespace brevanto::desktop

#endif  // DESKTOP_NOTICES_NOTICE_TEXTS_H_
