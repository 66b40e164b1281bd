/*
 * Adds local ICE candidates that an SDP text lacks. The text is split into lines and grouped into
 * the session part plus one section per "m=" line. Each candidate's "a=" line is appended to its
 * media section unless an identical line is already there. The sections are then rejoined with
 * CRLF line ends.
 */
#include "sdp_candidates.h"

#include <string_view>

namespace corvane {

namespace {

// Accepts LF or CRLF endings; a trailing newline produces no empty last line, but blank lines in
// the middle are kept.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

std::string_view Attribute(std::string_view candidate) {
  // The ICE agent may or may not give the "a=" prefix.
  if (candidate.substr(0, 2) == "a=") candidate.remove_prefix(2);
  return candidate;
}

}  // namespace

std::string AddMissingCandidates(const std::string& sdp, const std::vector<LocalCandidate>& candidates) {
  const std::vector<std::string> lines = SplitLines(sdp);
  // sections[0] is the session part, then one per "m=" line.
  std::vector<std::vector<std::string>> sections(1);
  for (const std::string& line : lines) {
    if (line.rfind("m=", 0) == 0) sections.emplace_back();
    sections.back().push_back(line);
  }
  for (const LocalCandidate& c : candidates) {
    const std::string_view attribute = Attribute(c.candidate);
    // mline counts media sections from 0, hence the +1; e.g. mline 0 with one "m=" line goes to
    // sections[1]. Empty candidates and those for a section the SDP does not have are skipped.
    if (attribute.empty() || c.mline + 1 >= sections.size()) continue;
    auto& section = sections[c.mline + 1];
    const std::string line = "a=" + std::string(attribute);
    bool present = false;
    // Only an exact match of the whole line counts as already present.
    for (const std::string& l : section) present = present || l == line;
    if (!present) section.push_back(line);
  }
  std::string out;
  for (const auto& section : sections)
    for (const std::string& line : section) out.append(line).append("\r\n");
  return out;
}

}  // namespace corvane
