// The control page, embedded byte for byte from src/ui/page.html at build time.
#pragma once

#include <string_view>

namespace tessaly::ui {
extern const std::string_view page_html;
}
