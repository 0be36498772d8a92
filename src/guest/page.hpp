// The guest's page, its script and its style, embedded byte for byte from src/guest/page.* at build time.
#pragma once

#include <string_view>

namespace tessaly::guest {
extern const std::string_view page_html;
extern const std::string_view page_js;
extern const std::string_view page_css;
} // namespace tessaly::guest
