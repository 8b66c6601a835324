#pragma once
// The native side's own English texts, addressed by message keys of dotted
// words ("err.session", "tray.quit"): tray items, window titles, desktop
// alerts and the errors commands answer. Placeholders such as {name} are
// left for the caller to fill.

#include <string>
#include <string_view>

namespace kestrune::app::i18n {

inline constexpr std::string_view kLangNotValid = "lang json is valid";
inline constexpr std::string_view kLangNotObject = "lang json is an object";

// The text of `key`, or the key itself when the table lacks it. The answer
// lives for the rest of the process; a missed key is kept once however often
// it is asked for. The first call builds the table; callers on other threads
// wait for it.
std::string_view tr(std::string_view key);

// An owned copy of tr(key).
std::string tr_owned(std::string_view key);

// The built-in table as one JSON document.
std::string_view native_text_document();

}  // namespace kestrune::app::i18n
