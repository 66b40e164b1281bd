/*
 * Guesses which external port the router will hand out next, from the answers of several STUN
 * servers. analyse_port_allocation turns up to kAllocationAnswers answers into a step, a predicted
 * port and the external address, and marks the allocation random when the steps disagree.
 * offer_candidates turns that result into STUN candidates, and every list it builds ends with the
 * STATIC and LOCAL ones.
 */
#include "remote/port_prediction.h"

#include <algorithm>

namespace quorin {

namespace {

// The 16-bit difference of two ports: a wrap past 65535 is a small step.
int diff16(std::uint16_t later, std::uint16_t earlier) {
  // For example, with later 2 and earlier 65534 the unsigned difference is 4, so the step reads 4
  // and not -65532.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(later - earlier));
}

int step_of_three(const StunAnswer* a, NatResult& out) {
  const bool e12 = a[0].addr == a[1].addr;
  const bool e13 = a[0].addr == a[2].addr;
  const bool e23 = a[1].addr == a[2].addr;
  const int p1 = a[0].port, p2 = a[1].port, p3 = a[2].port;
  // On one address, ports 5000, 5002, 5010 give step 2 and mark random. Ports 5000, 5000, 5008
  // give step 8, because a zero step takes the second difference instead.
  if (e12 && e13) {
    int step = p2 - p1;
    if (p3 - p2 != step) {
      out.random = true;
      if (step == 0) step = p3 - p2;
    }
    return step;
  }
  if (e12) return p2 - p1;
  // The first and third answers are two apart, hence the halving: 5000 and 5006 give 3.
  if (e13) return (p3 - p1) / 2;
  if (e23) return p3 - p2;
  return 0;
}

int step_of_four(const StunAnswer* a, NatResult& out, const QuorinLog* log) {
  const int p[4] = {a[0].port, a[1].port, a[2].port, a[3].port};
  auto eq = [&](int i, int j) { return a[i].addr == a[j].addr; };
  if (eq(0, 1) && eq(0, 2) && eq(0, 3)) {
    const int d1 = diff16(a[1].port, a[0].port);
    const int d2 = diff16(a[2].port, a[1].port);
    const int d3 = diff16(a[3].port, a[2].port);
    if (d1 == d2 && d2 == d3) return d1;
    if (d1 == d2 || d1 == d3) return d1;
    if (d2 == d3) return d2;
    out.random = true;
    // When no two differences are equal and the first difference is zero, the second is used:
    // 5000, 5000, 5003, 5010 gives 3.
    return p[0] == p[1] ? d2 : d1;
  }
  // Three equal addresses: a step from one pair, checked against another.
  auto checked = [&](int step, int compared) {
    if (compared != step) {
      out.random = true;
      if (step == 0) step = compared;
    }
    return step;
  };
  if (eq(0, 1) && eq(0, 2)) return checked(p[1] - p[0], p[2] - p[1]);
  if (eq(0, 1) && eq(0, 3)) return checked(p[1] - p[0], (p[3] - p[1]) / 2);
  if (eq(0, 2) && eq(0, 3)) return checked(p[3] - p[2], (p[2] - p[0]) / 2);
  if (eq(1, 2) && eq(1, 3)) return checked(p[3] - p[2], p[2] - p[1]);
  // Only two addresses are equal here, so the step is the port gap divided by how many answers
  // apart they are. Answers 0 and 2 at 5000 and 5006 give 3.
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j)
      if (eq(i, j)) return (p[j] - p[i]) / (j - i);
  QUORIN_LOGI(log, "Got 4 different addresses between 4 responses, using 4th one...");
  return 0;
}

}  // namespace

QuorinError analyse_port_allocation(std::span<const StunAnswer> answers, NatResult& out, const QuorinLog* log) {
  NatResult r;
  const StunAnswer* a = answers.data();
  // Answers beyond kAllocationAnswers are ignored. The predicted port always builds on the last
  // answer used.
  switch (std::min(answers.size(), kAllocationAnswers)) {
    case 0: QUORIN_LOGE(log, "Failed to get external address from any STUN server."); return QUORIN_ERR_UNKNOWN;
    case 1:
      QUORIN_LOGW(log, "Only 1 STUN server responded for packet allocation calculation.");
      QUORIN_LOGW(log, "Couldn't determine packet allocation because not enough STUN servers responded.");
      r.port_step = 0;
      r.external_addr = a[0].addr;
      r.predicted_port = a[0].port;
      break;
    case 2:
      if (a[0].addr == a[1].addr) {
        r.port_step = a[1].port - a[0].port;
      } else {
        QUORIN_LOGI(log, "Got different addresses between 2 responses, using 2nd one...");
        r.port_step = 0;
      }
      r.external_addr = a[1].addr;
      // The prediction is two steps past the second answer: 5000 then 5002 predicts 5006.
      r.predicted_port = a[1].port + 2 * r.port_step;
      break;
    case 3:
      r.port_step = step_of_three(a, r);
      r.external_addr = a[2].addr;
      r.predicted_port = a[2].port + r.port_step;
      break;
    default:
      r.port_step = step_of_four(a, r, log);
      r.external_addr = a[3].addr;
      // No step is added here; offer_candidates adds it when it builds the step predictions.
      r.predicted_port = a[3].port;
      break;
  }
  out = r;
  return QUORIN_ERR_SUCCESS;
}

int correct_prediction(int q, int x) {
  // Here x is q plus a step. Dropping below 1024 from a port of 1025 or more wraps to the top: q
  // of 1030 with step -10 gives 1020, which becomes 65531. Going past the top wraps down, so 65540
  // becomes 1029.
  if (q >= 1025 && x < 1024) return x + 64511;
  if (x <= 0) return x + 65535;
  if (x >= 65536) return x - 64511;
  return x;
}

int correct_guess(int x) {
  if (x < 1024) return x + 64511;
  if (x >= 65536) return x - 16384;
  return x;
}

std::vector<Candidate> offer_candidates(const NatResult& nat, const std::string& external, int predicted,
                                        std::uint16_t local_port, const Candidate& local, const QuorinLog* log) {
  auto stun = [&](int port) {
    Candidate c;
    c.type = CandidateType::STUN;
    c.addr = external;
    c.family = 4;
    c.port = static_cast<std::uint16_t>(port);
    return c;
  };
  Candidate fixed;
  fixed.type = CandidateType::STATIC;
  fixed.addr = external;
  fixed.family = 4;
  fixed.port = local_port;

  std::vector<Candidate> out;
  if (nat.port_step == 0 && predicted == local_port) {
    // The router keeps our port: nothing to predict.
  } else if (nat.port_step == 0) {
    out.push_back(stun(predicted));
  } else if (nat.random) {
    QUORIN_LOGI(log, "Initiating random allocation guesses with %d guesses", kRandomGuesses);
    // Guesses fan out from the prediction: g, g+1, g-1, g+2, g-2, ...
    for (int i = 0; i < kRandomGuesses; ++i) {
      const int offset = (i + 1) / 2;
      out.push_back(stun(correct_guess(i % 2 == 1 ? predicted + offset : predicted - offset)));
    }
  } else {
    // Each prediction steps from the last corrected port, and predicted itself is not included:
    // 5006 with step 2 gives 5008, 5010, and so on.
    int q = predicted;
    for (int k = 0; k < kStepPredictions; ++k) {
      const int x = correct_prediction(q, q + nat.port_step);
      out.push_back(stun(x));
      q = x;
    }
  }
  // Every list ends with the STATIC candidate on the local port, then the LOCAL candidate.
  out.push_back(fixed);
  out.push_back(local);
  return out;
}

}  // namespace quorin
