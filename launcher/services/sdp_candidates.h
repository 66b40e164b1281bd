// The answer carries every local ICE candidate: cloud play's signalling
// has no message for candidates that come after it, so any candidate the
// local description lacks is written into its media section.
//
// Pure function; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace corvane {

struct LocalCandidate {
  unsigned mline = 0;     // index of the media section
  std::string candidate;  // "candidate:..." as the ICE agent gave it
};

// The SDP text with each missing candidate appended to its media section as
// an "a=candidate:" line (lines end in CRLF). Candidates for a section the
// text does not have are left out.
std::string AddMissingCandidates(const std::string& sdp, const std::vector<LocalCandidate>& candidates);

}  // namespace corvane
