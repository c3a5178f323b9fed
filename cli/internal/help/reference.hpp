// The offline reference: one Markdown document compiled into the program, and
// the named topics cut out of it. Needs no network and no credential.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"

namespace vorn::help {

// The whole document, as written.
std::string_view document();

// The topic names, in table order ("reference" first).
const std::vector<std::string_view>& topics();

// "reference" gives the whole document; another topic its sections, each from
// its "## " line, joined by a line feed.
//   unknown offline help topic: <topic>       the topic is not one of topics()
//   offline help topic is unavailable: <topic> none of its sections is in the document
Result<std::string> reference(std::string_view topic);

// The same cut from another document.
Result<std::string> reference_in(std::string_view document, std::string_view topic);

}  // namespace vorn::help
