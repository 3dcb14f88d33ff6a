// The status page (GET / on the metrics listener): one read-only HTML page,
// complete as served, with its stylesheet and the small script that
// refreshes it from /status.json. No external asset, no inline script or
// style, so a strict Content-Security-Policy holds; every outside text is
// escaped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "metrics/status_view.h"

namespace hav {

// One line of the service summary: a label, its text and how it reads
// ("ok", "bad" or "" for neither), as both the page and its script show it.
struct StatusItem {
  std::string label;
  std::string text;
  std::string state;
};
std::vector<StatusItem> ServiceItems(const StatusView& v);

std::string RenderStatusHtml(const StatusView& v);

// The bars of frames per minute over the last hour as an inline SVG.
std::string ActivityStrip(const TerminalRow& r);

// The assets the page loads, served as /status.css and /status.js.
extern const std::string_view kStatusCss;
extern const std::string_view kStatusJs;

}  // namespace hav
