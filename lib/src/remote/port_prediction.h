// How the PC's router allocates external ports, measured from the answers
// of up to four STUN servers to one socket, and the port candidates an
// offer predicts from it. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quorin/error.h"
#include "quorin/log.h"
#include "remote/candidate.h"

namespace quorin {

struct StunAnswer {
  std::string addr;
  std::uint16_t port = 0;
};

struct NatResult {
  int port_step = -1;  // -1 until measured
  bool random = false;
  std::string external_addr;
  int predicted_port = 0;
};

inline constexpr std::size_t kAllocationAnswers = 4;
inline constexpr int kRandomGuesses = 75;
inline constexpr int kStepPredictions = 8;

// The analysis of the answers in the order they came (at most four are
// used). UNKNOWN without any answer.
QuorinError analyse_port_allocation(std::span<const StunAnswer> answers, NatResult& out, const QuorinLog* log);

// The offer's candidates for external address `external`, predicted port
// `predicted` and local port `local_port`, ending with STATIC and LOCAL.
std::vector<Candidate> offer_candidates(const NatResult& nat, const std::string& external, int predicted,
                                        std::uint16_t local_port, const Candidate& local, const QuorinLog* log);

// A stepped prediction x reached from port q, brought back into the port range.
int correct_prediction(int q, int x);
// A random-mode guess brought back into the port range.
int correct_guess(int x);

}  // namespace quorin
